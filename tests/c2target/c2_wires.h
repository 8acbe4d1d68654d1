// The wires of the C2 test bench as module code reaches them: services the
// bench offers (tests/c2target/c2_bench.cpp), one target per port index.
#pragma once

#include <velto/types.h>

inline constexpr int c2_bench_ports = 4;

extern "C" void c2_bench_access(int port, int status);
extern "C" void c2_bench_c2d_dir(int port, int dir);
extern "C" int c2_bench_c2d_get(int port);
extern "C" void c2_bench_c2d_set(int port, int level);
extern "C" void c2_bench_c2ck_set(int port, int level);
