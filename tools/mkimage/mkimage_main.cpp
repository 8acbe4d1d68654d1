// mkimage: builds bootimage from the linked protected-mode image (and, once
// it exists, the 16-bit setup program), then checks the file it wrote.
//
//   mkimage --image protected.elf [--setup setup.bin] --out bootimage
//   mkimage --image protected.elf --check bootimage
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/mkimage/image_build.h"

namespace {

// The result only tells whether the file could be opened. An empty file gives true and an empty
// vector, so judging the content is left to the code that parses it.
bool read_file(const std::string &path, std::vector<uint8_t> &bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open also ends up here as false: writing to a stream that did not open leaves its
    // failure state set.
    return static_cast<bool>(out);
}

// Turns a fault list into an exit status, 0 when it is empty and 1 otherwise, for both the --check
// run and the check made before writing.
int report(const std::string &file, const std::vector<std::string> &faults) {
    for (const std::string &f : faults)
        fprintf(stderr, "mkimage: %s: %s\n", file.c_str(), f.c_str());
    return faults.empty() ? 0 : 1;
}

}  // namespace

// Exit status 2 means a bad command line, 1 a failure with the files or the image, 0 success.
int main(int argc, char **argv) {
    std::string image_path, setup_path, out_path, check_path;
    // Options are read as name and value pairs, so argv[i + 1] is always in range. With four
    // arguments argc is 5 and i takes 1 and 3. A repeated option keeps its last value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--image"))
            image_path = argv[i + 1];
        else if (!strcmp(argv[i], "--setup"))
            setup_path = argv[i + 1];
        else if (!strcmp(argv[i], "--out"))
            out_path = argv[i + 1];
        else if (!strcmp(argv[i], "--check"))
            check_path = argv[i + 1];
        else {
            fprintf(stderr, "mkimage: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    // The two empty() results are equal when both or neither of --out and --check were given, so
    // exactly one of them gets past this test.
    if (image_path.empty() || (out_path.empty() == check_path.empty())) {
        fprintf(stderr, "usage: mkimage --image ELF [--setup BIN] (--out FILE | --check FILE)\n");
        return 2;
    }
    std::vector<uint8_t> elf, setup;
    if (!read_file(image_path, elf)) {
        fprintf(stderr, "mkimage: cannot read %s\n", image_path.c_str());
        return 1;
    }
    // Without --setup the vector stays empty and is handed to build_boot_image like that.
    if (!setup_path.empty() && !read_file(setup_path, setup)) {
        fprintf(stderr, "mkimage: cannot read %s\n", setup_path.c_str());
        return 1;
    }
    std::string error;
    std::optional<linked_image> image = read_linked_image(elf, error);
    if (!image) {
        fprintf(stderr, "mkimage: %s: %s\n", image_path.c_str(), error.c_str());
        return 1;
    }
    // Check mode ends inside this block, so it never builds or writes an image.
    if (!check_path.empty()) {
        std::vector<uint8_t> file;
        if (!read_file(check_path, file)) {
            fprintf(stderr, "mkimage: cannot read %s\n", check_path.c_str());
            return 1;
        }
        return report(check_path, check_boot_image(file, *image));
    }
    std::optional<std::vector<uint8_t>> file = build_boot_image(*image, setup, error);
    if (!file) {
        fprintf(stderr, "mkimage: %s\n", error.c_str());
        return 1;
    }
    // A file that fails its own checks is never left behind.
    if (report(out_path, check_boot_image(*file, *image)) != 0)
        return 1;
    if (!write_file(out_path, *file)) {
        fprintf(stderr, "mkimage: cannot write %s\n", out_path.c_str());
        return 1;
    }
    return 0;
}
