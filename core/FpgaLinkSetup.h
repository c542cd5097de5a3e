#pragma once
// Puts the FPGA links into the running service. The main loop's set-up calls
// registerFpgaLinks with its event base: the persistent SIGIO event of the
// FPGA interrupt (creating `CSpi`, whose callback reads one report per
// interrupt), the raw Ethernet socket on "eth2" with its read event when it
// can be opened (no event otherwise), and both links as the output path's
// sinks for channel types 10 and 11. The loop's clean-up calls closeFpgaLinks
// before it frees the base. Both on the main thread.
struct event_base;

// False when the SIGIO event could not be added (the service then runs without
// FPGA reports); an unusable raw link is not a failure.
bool registerFpgaLinks(event_base* base);
void closeFpgaLinks();
