// The in-kernel XDP fast path: two programs that forward the data frames of
// selected flows between a Radiotap monitor interface and the Ethernet
// interface of a UDP/IP device without the daemon (xdp_radio_to_udpip
// wraps a station's frames into the native 802.11/UDP tunnel,
// xdp_udpip_to_radio unwraps the tunnel's frames for the radio), steered
// by two pinned flow maps that route nodes fill and a pinned device map
// that names the egress interfaces. Start-up loads everything once; devices
// add their interfaces as ports.
#pragma once

#include "basetypes.h"
#include "xdp/kprog.h"
#include "xdp/xdp_flow.h"

// The program builds, generated from the compiled objects; a build that
// was not compiled has no instructions.
extern const struct kprog_program xdp_radio_to_udpip;
extern const struct kprog_program xdp_radio_to_udpip_alu32;
extern const struct kprog_program xdp_udpip_to_radio;
extern const struct kprog_program xdp_udpip_to_radio_alu32;

// Entries of the device map; key 0 is the fragmentation port when one is
// set up.
constexpr u32 PVND_XDP_DEVICES = 256;

// The fragmentation port: the interface DEV named at start-up gets these
// addresses, its veth peer the second hardware address.
constexpr u8 PVND_XDP_FRAG_HWADDR[6] = {0x02, 0, 0, 0, 0, 0x00};
constexpr u8 PVND_XDP_FRAG_PEER_HWADDR[6] = {0x02, 0, 0, 0, 0, 0x01};
#define PVND_XDP_FRAG_INET "169.254.0.1"

// Start-up: create and pin the maps with flows entries per flow map, set
// up the fragmentation port on the veth fragment_ifindex (0: none) and load
// both programs, ALU32 builds first. The outcome is in the feature word
// ("xdp", "alu32", "jit", "fragment"); a failure leaves nothing behind.
void pvnd_xdp_load(u32 flows, u32 fragment_ifindex);
// Detach what is still attached, close the programs, close and unpin the maps.
void pvnd_xdp_unload();

// Add the interface to the device map and attach the program of the plain
// build given (xdp_radio_to_udpip or xdp_udpip_to_radio; ENOENT otherwise),
// natively or else in generic mode. The descriptor of the program's flow
// map, or -1 (logged).
int pvnd_xdp_add_port(const struct kprog_program *program, u32 ifindex);
// Remove the interface from the device map when present and detach any XDP
// program from it, in the mode that attached it and then in whatever mode
// the kernel still reports.
void pvnd_xdp_remove_port(u32 ifindex);
// The device map key of the interface, or -1 (ENOENT).
int pvnd_xdp_lookup_port(u32 ifindex);

// The mode flag that attached a port (KPROG_XDP_DRV_MODE or
// KPROG_XDP_SKB_MODE; 0 when the kernel did not say), or -1 when the
// interface is no port.
int pvnd_xdp_port_mode(u32 ifindex);
// Descriptors of the device map and of the two flow maps (slot 0 radio to
// UDP/IP, slot 1 UDP/IP to radio); -1 when not loaded.
int pvnd_xdp_device_map_fd();
int pvnd_xdp_flow_map_fd(u32 slot);
