/*
 * The tests drive the socket wrapper over real loopback TCP. The fixture starts the socket
 * services, listens on a port and, on request, builds a connected pair whose client end is
 * non-blocking. The cases then check data exchange, orderly and abortive close, and a refused
 * connection, both by return value and by the error number left behind. The last case needs no
 * connection, so it does without the fixture and starts and stops the services itself. The waits
 * carry finite limits, so a lost event fails a test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/socket.h"

using namespace plat;

namespace {

// Socket services for the test's lifetime, and a listener on a free
// loopback port.
class Sockets : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SocketStartup());
        int err = 0;
        // Port 0 lets the system pick an unused port; LocalPort then reads back the real number,
        // which Connect needs as its target.
        listener = ListenTcp(kLoopback, 0, 4, &err);
        ASSERT_NE(listener, kInvalidSocket) << err;
        port = LocalPort(listener);
        ASSERT_NE(port, 0);
    }
    void TearDown() override
    {
        // This runs even after a failed SetUp or Connect, so a handle may still be kInvalidSocket.
        // A test that closes a handle early must set it back to that value, or it would be closed
        // twice here.
        CloseSocket(client);
        CloseSocket(server);
        CloseSocket(listener);
        SocketCleanup();
    }
    // A non-blocking client connected to the listener, and its server end.
    void Connect()
    {
        int err = 0;
        client = TcpSocket(&err);
        ASSERT_NE(client, kInvalidSocket);
        ASSERT_TRUE(SetNonBlocking(client, true, &err));
        int r = ConnectStart(client, kLoopback, port);
        // A non-blocking connect may finish at once or still be in progress, and both are
        // accepted. In the second case the outcome is known only after the wait.
        if (r == SOCK_EWOULDBLOCK) {
            bool writable = false;
            ASSERT_EQ(WaitConnect(client, 2000, &writable, &err), kWaitReady);
            ASSERT_TRUE(writable);
            // Starting at -1 means that the 0 expected below must have been written by the call.
            int pending = -1;
            ASSERT_TRUE(PendingError(client, &pending, &err));
            ASSERT_EQ(pending, 0);
        } else {
            ASSERT_EQ(r, 0);
        }
        ASSERT_EQ(WaitReadable(listener, 2000, &err), kWaitReady);
        server = Accept(listener, &err);
        ASSERT_NE(server, kInvalidSocket);
    }

    SocketHandle listener = kInvalidSocket, client = kInvalidSocket, server = kInvalidSocket;
    uint16_t port = 0;
};

} // namespace

TEST_F(Sockets, LoopbackExchangeWithWouldBlockAndNoDelay)
{
    Connect();
    int err = 0;
    char buf[16];
    // Nothing there yet: a non-blocking receive reports would-block.
    EXPECT_EQ(Recv(client, buf, sizeof buf, &err), -1);
    EXPECT_EQ(err, SOCK_EWOULDBLOCK);
    EXPECT_EQ(WaitReadable(client, 0, &err), kWaitTimeout);

    ASSERT_EQ(Send(client, "ping", 4, &err), 4);
    ASSERT_EQ(WaitReadable(server, 2000, &err), kWaitReady);
    ASSERT_EQ(Recv(server, buf, sizeof buf, &err), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_EQ(Send(server, "pong!", 5, &err), 5);
    ASSERT_EQ(WaitReadable(client, 2000, &err), kWaitReady);
    ASSERT_EQ(Recv(client, buf, sizeof buf, &err), 5);
    EXPECT_EQ(WaitWritable(client, 0, &err), kWaitReady);

    bool on = false;
    ASSERT_TRUE(SetNoDelay(client, true, &err));
    ASSERT_TRUE(GetNoDelay(client, &on));
    EXPECT_TRUE(on);
    ASSERT_TRUE(SetNoDelay(client, false, &err));
    ASSERT_TRUE(GetNoDelay(client, &on));
    EXPECT_FALSE(on);
}

TEST_F(Sockets, PeerCloseAndResetAreReported)
{
    Connect();
    int err = 0;
    char buf[4];
    // Orderly close: the receive returns 0.
    ShutdownSocket(server);
    ASSERT_EQ(WaitReadable(client, 2000, &err), kWaitReady);
    EXPECT_EQ(Recv(client, buf, sizeof buf, &err), 0);
    // Both ends are closed and marked invalid, because the second Connect overwrites the two
    // handles and reuses the listener.
    CloseSocket(server);
    server = kInvalidSocket;
    CloseSocket(client);
    client = kInvalidSocket;

    // Reset: the receive fails with the Winsock number of a reset.
    Connect();
    AbortSocket(server);
    server = kInvalidSocket;
    ASSERT_EQ(WaitReadable(client, 2000, &err), kWaitReady);
    long r = Recv(client, buf, sizeof buf, &err);
#ifdef _WIN32
    // wine closes a lingerless socket in order; Windows itself resets.
    if (r == 0)
        return;
#endif
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, SOCK_ECONNRESET);
}

TEST_F(Sockets, RefusedConnectLeavesWinsockNumber)
{
    // A port that nobody listens on any more.
    CloseSocket(listener);
    listener = kInvalidSocket;
    int err = 0;
    client = TcpSocket(&err);
    ASSERT_TRUE(SetNonBlocking(client, true, &err));
    int r = ConnectStart(client, kLoopback, port);
    if (r == SOCK_EWOULDBLOCK) {
        // Starts true so that the call has to clear it: a refused connect also ends the wait as
        // ready, and only this flag tells it from success.
        bool writable = true;
        ASSERT_EQ(WaitConnect(client, 2000, &writable, &err), kWaitReady);
        EXPECT_FALSE(writable);
        int pending = 0;
        ASSERT_TRUE(PendingError(client, &pending, &err));
        EXPECT_EQ(pending, SOCK_ECONNREFUSED);
    } else {
        EXPECT_EQ(r, SOCK_ECONNREFUSED);
    }
}

TEST(SocketNames, DottedAddressesAndResolution)
{
    ASSERT_TRUE(SocketStartup());
    uint32_t a = 0;
    EXPECT_TRUE(ParseIPv4("127.0.0.1", &a));
    EXPECT_EQ(a, kLoopback);
    EXPECT_TRUE(ParseIPv4("192.168.1.20", &a));
    // The first part lands in the highest byte: 192 is C0, 168 is A8, 1 is 01 and 20 is 14.
    EXPECT_EQ(a, 0xC0A80114u);
    EXPECT_FALSE(ParseIPv4("300.1.1.1", &a));
    EXPECT_FALSE(ParseIPv4("device.local", &a));

    EXPECT_EQ(ResolveHost("localhost", &a), ResolveResult::Ok);
    EXPECT_EQ(a >> 24, 127u);
    EXPECT_EQ(ResolveHost("no-such-host.invalid", &a), ResolveResult::NotFound);
    SocketCleanup();
}
