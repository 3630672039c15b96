// halcyra-sim: the virtual device as a program, for the demo and manual use.
#include <atomic>
#include <csignal>
#include <iostream>

#include "devsim/Simulator.h"

namespace {
std::atomic<bool> g_stop(false);
extern "C" void OnSignal(int) { g_stop = true; }
} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::vector<std::string> args(argv + 1, argv + argc);
    return devsim::RunSimulator(args, std::cout, std::cerr, g_stop);
}
