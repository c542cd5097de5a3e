#pragma once
// Puts the FPGA links into the running service. The main loop's set-up calls
// registerFpgaLinks with its event base: the FPGA interrupt's event (creating
// `CSpi`, whose callback reads the reports pending), the raw Ethernet socket
// on "eth2" with its read event when it can be opened (no event otherwise),
// and both links as the output path's sinks for channel types 10 and 11. The loop's clean-up calls closeFpgaLinks
// before it frees the base. Both on the main thread.
struct event;
struct event_base;
class CSpi;

// The FPGA interrupt as a persistent event on a loop, calling
// CSpi::onInterrupt. The device's interrupt node announces reports by SIGIO.
// The emulated line is watched for readability instead: the same reports
// without a signal and libevent's signal pipe for each one. A line whose far
// end is gone is logged once and no longer watched.
class FpgaInterruptEvent {
public:
    FpgaInterruptEvent(event_base* base, CSpi& spi);
    ~FpgaInterruptEvent();
    FpgaInterruptEvent(const FpgaInterruptEvent&) = delete;
    FpgaInterruptEvent& operator=(const FpgaInterruptEvent&) = delete;

    // False when the event could not be made or added.
    bool added() const { return m_added; }
    // Watching the line for readability (the emulated line), not SIGIO.
    bool watchesReadable() const { return m_readable; }

private:
    static void onSignal(int, short, void* arg);
    static void onReadable(int fd, short, void* arg);

    CSpi& m_spi;
    event* m_event = nullptr;
    bool m_added = false;
    bool m_readable = false;
};

// False when the interrupt's event could not be added (the service then runs
// without FPGA reports); an unusable raw link is not a failure.
bool registerFpgaLinks(event_base* base);
void closeFpgaLinks();
