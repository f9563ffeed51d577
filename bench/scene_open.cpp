// Wall time of opening a scene (every check, every chunk inflated once)
// with its first open in a child process, as the program opens one, and
// with the first open in this process: the cost of the child.
//   build/bench/quorvane_scene_open SCENE.nc THREADS [RUNS]
// prints the median and the fastest of RUNS opens (15) for each.
#include "scene.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qc = quorvane::cli;

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SCENE.nc THREADS [RUNS]\n", argv[0]);
        return 2;
    }
    const unsigned threads = static_cast<unsigned>(std::max(1, std::atoi(argv[2])));
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 15;
    try {
        for (auto mode : {qc::SceneReader::FirstLook::kInProcess, qc::SceneReader::FirstLook::kChild}) {
            std::vector<double> ms;
            for (int i = 0; i < runs; ++i) {
                const auto start = std::chrono::steady_clock::now();
                { qc::SceneReader scene(argv[1], threads, mode); }
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            }
            std::sort(ms.begin(), ms.end());
            std::printf("%-10s median %7.1f ms  fastest %7.1f ms\n",
                        mode == qc::SceneReader::FirstLook::kChild ? "child" : "in-process", ms[ms.size() / 2], ms[0]);
        }
    } catch (const qc::Error &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return e.code();
    }
    return 0;
}
