#pragma once
// Two start-up steps of the host network. The bridge "br0" carries the host
// connections: it is configured from the stored network parameters unless the
// system already keeps persisted settings equal to them. The kernel's TCP
// buffers and congestion control are tuned for the large host transfers.
// Neither step reports a failure: the start-up goes on with what the system
// has. Commands go through the shell runner (recorded, not run, on a PC root).
// Thread-safe; both block their caller (the bridge set-up for over 1.5 s).
namespace zelvo {

// `delay` 1 (power-on) waits 1 s before configuring; 0 (factory reset) does
// not. True, unless the service stopped during the wait (nothing configured).
bool setupBridgeNetwork(int delay);

// Runs the seven sysctl settings once each, in order, ignoring their outcome.
// Always true.
bool applyNetworkTuning();

}  // namespace zelvo
