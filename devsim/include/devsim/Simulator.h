// halcyra-sim's command line and run loop, callable in-process.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace devsim {

// Runs the simulator with the program's arguments (without the program
// name) until stop is set. onListening gets the port once the device serves.
// Returns the program's exit code: 0 after a clean run, 2 for bad arguments,
// 1 when the device could not start or the self-test failed.
int RunSimulator(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
                 const std::atomic<bool> &stop, const std::function<void(uint16_t)> &onListening = nullptr);

} // namespace devsim
