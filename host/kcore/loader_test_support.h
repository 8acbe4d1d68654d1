// What the loader tests share: the fixture modules the build made, and
// signing an object the way the build does.
#pragma once

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/kcore/kcore.h"

namespace loader_test {

// Builds fixture paths, reads files, keys and certificates, finds functions inside loaded modules
// and produces signed module images for the tests. Signing takes a bare object and yields object,
// signature and trailer in one buffer, ready to be given to the loader. The helpers report failure
// through a null pointer or an empty vector rather than a test assertion, so the caller has to
// check.
inline std::string module_path(const std::string &name) {
    return std::string(VELTO_MODULE_DIR) + "/" + name + ".ko";
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<uint8_t> read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// F is a function type such as int(int, int, int) and must match the module's definition, since
// the cast cannot check it. Returns null if the module is not loaded; the pointer is of use only
// while it stays loaded.
template <typename F>
F *symbol(const std::string &module_name, const std::string &name) {
    loaded_module *m = kcore_find_module(module_name);
    if (m == nullptr)
        return nullptr;
    return reinterpret_cast<F *>(const_cast<void *>(kcore_module_symbol(m, name)));
}

// Signs `object` the way the build does (detached PKCS#7, no attributes, no
// certificates) with the given key and digest, and appends the trailer.
inline std::vector<uint8_t> sign_object(const std::vector<uint8_t> &object, EVP_PKEY *key,
                                        X509 *cert, const EVP_MD *digest) {
    // Binary mode keeps OpenSSL from rewriting line endings, and detached keeps the object out of
    // the signature, as it already stands in front of it in the file.
    const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_NOCERTS | CMS_NOATTR | CMS_NOSMIMECAP;
    BIO *content = BIO_new_mem_buf(object.data(), static_cast<int>(object.size()));
    // CMS_PARTIAL leaves the structure open, so that the signer can be added with the chosen
    // digest; CMS_final then hashes the content and signs.
    CMS_ContentInfo *cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL);
    std::vector<uint8_t> out;
    if (cms != nullptr && CMS_add1_signer(cms, cert, key, digest, flags) != nullptr &&
        CMS_final(cms, content, nullptr, flags) == 1) {
        // Starting from null makes OpenSSL allocate the DER buffer, which is then freed here.
        unsigned char *der = nullptr;
        int length = i2d_CMS_ContentInfo(cms, &der);
        out = object;
        out.insert(out.end(), der, der + length);
        std::vector<uint8_t> trailer = kcore_signature_trailer(static_cast<uint32_t>(length));
        out.insert(out.end(), trailer.begin(), trailer.end());
        OPENSSL_free(der);
    }
    CMS_ContentInfo_free(cms);
    BIO_free(content);
    return out;
}

inline EVP_PKEY *read_key(const char *path) {
    BIO *in = BIO_new_file(path, "r");
    // Null if the file cannot be opened or parsed; otherwise the caller owns the key.
    EVP_PKEY *key =
        in != nullptr ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    return key;
}

inline X509 *read_cert(const char *path) {
    BIO *in = BIO_new_file(path, "r");
    X509 *cert = in != nullptr ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    return cert;
}

// Signs `object` with the build's key, as the build signs modules.
inline std::vector<uint8_t> sign_with_build_key(const std::vector<uint8_t> &object) {
    EVP_PKEY *key = read_key(VELTO_SIGNING_KEY);
    X509 *cert = read_cert(VELTO_MODULE_CERT);
    std::vector<uint8_t> out = key != nullptr && cert != nullptr
                                   ? sign_object(object, key, cert, EVP_sha512())
                                   : std::vector<uint8_t>();
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace loader_test
