// The virtual device in a child process of its own, driven over a pipe, so
// that the CPU time and the memory the benchmark reads for itself are the
// pass-thru library's alone (and the application's), as with a real device.
//
// The child also runs a bare TCP echo server on loopback: the floor that
// any round trip through a socket pair pays.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "devsim/DeviceDescription.h"

namespace bench {

class DeviceProcess {
public:
    // Forks the device. Call before the process starts any thread.
    bool Start(const devsim::DeviceDescription &description, std::string *error);
    // Ends the child and waits for it.
    void Stop();
    ~DeviceProcess() { Stop(); }

    uint16_t Port() const { return m_port; }
    uint16_t EchoPort() const { return m_echoPort; }
    // A bare TCP stream of 40-byte messages, each starting with the
    // monotonic clock's nanoseconds when it was sent: the floor of any
    // stream at a given rate. Connect to StreamPort(), then StartStream.
    uint16_t StreamPort() const { return m_streamPort; }
    bool StartStream(double perSecond, uint64_t count);

    // Injects count frames (CAN, identifier 0x7E8, 8 data bytes, the first
    // four a big-endian running number) on the channel's bus at the rate
    // (0: as fast as they go). Returns the job's id, 0 when refused.
    uint32_t StartInjection(uint8_t channel, double perSecond, uint64_t count);
    uint64_t Injected(uint32_t job);
    bool WaitForInjection(uint32_t job, uint32_t ms);
    void StopInjection(uint32_t job);
    // Waits until the channel has put n frames on its bus since the last clear.
    bool WaitForTransmitted(uint8_t channel, uint64_t n, uint32_t ms);
    void ClearTransmitted(uint8_t channel);
    // Frames the channel has put on its bus since the last clear.
    uint64_t TransmittedCount(uint8_t channel);
    // Frames the device dropped for its clients because they were too slow.
    uint64_t DroppedFrames();
    // CPU time (user + system) the device process has used, in seconds.
    double CpuSeconds();

private:
    std::string Ask(const std::string &line);

    int m_fd = -1;
    int m_pid = -1;
    uint16_t m_port = 0;
    uint16_t m_echoPort = 0;
    uint16_t m_streamPort = 0;
};

} // namespace bench
