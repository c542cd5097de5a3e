#pragma once
// Puts the FPGA links into the main loop, called by its link set-up in the
// loop's order of links (interrupt first, raw socket last):
// - registerFpgaInterrupt adds the persistent SIGIO event of the FPGA
//   interrupt (creating `CSpi`, whose callback reads one report per
//   interrupt) and makes SPI the output path's link for channel type 10;
// - registerFpgaRawLink opens the raw Ethernet socket on "eth2" and adds its
//   read event when it can be opened (no event otherwise), closes it at the
//   loop's end, and makes it the output path's link for channel type 11 (on a
//   PC without the socket, the emulated FPGA takes those frames).
class CLibevent;

// False when the SIGIO event could not be added (the service then runs
// without FPGA reports).
bool registerFpgaInterrupt(CLibevent& loop);
// False when the raw link is unusable (logged once).
bool registerFpgaRawLink(CLibevent& loop);
