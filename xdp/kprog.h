// Kernel-program wrappers (log module libkprog): bpf(2) map, program and
// pin commands, maps created from static definitions and pinned under the
// BPF file system, programs kept as eBPF instruction arrays whose map
// references are bound to live map descriptors by name at load time,
// device map helpers, XDP attachment by RTM_SETLINK, and the element
// functions of the XDP flow maps. Nothing is logged here and no state is
// kept besides the records that callers pass in; failures are -1 with errno.
#pragma once

#include <cstddef>

#include "basetypes.h"

// One eBPF instruction: opcode, destination register (low nibble) and
// source register (high nibble), offset, immediate.
struct kprog_insn {
  u8 code;
  u8 regs;
  s16 off;
  s32 imm;
};
static_assert(sizeof(struct kprog_insn) == 8);

// A map reference to bind at load time: the instruction at insn is the
// first half of a 64-bit immediate load whose immediate holds an index into
// the program's map names; loading stores (addend + descriptor) << shift
// there.
struct kprog_reloc {
  s16 insn;
  s16 shift;
  s16 addend;
};
static_assert(sizeof(struct kprog_reloc) == 6);

// A program build, constant (generated from the compiled object).
struct kprog_program {
  const char *name;                 // for messages
  const char *license;              // handed to the kernel
  const struct kprog_insn *insns;   // instructions; NULL when the build is absent
  u32 insn_count;
  const struct kprog_reloc *relocs; // map references
  u32 reloc_count;
  const char *const *map_names;     // the names that map references index
  u32 map_count;
};

// Kernel map types used by the daemon.
constexpr u32 KPROG_MAP_HASH = 1;
constexpr u32 KPROG_MAP_ARRAY = 2;
constexpr u32 KPROG_MAP_DEVMAP = 14;
constexpr u32 KPROG_MAP_XSKMAP = 17;

// Program type of the XDP programs.
constexpr u32 KPROG_PROG_XDP = 6;

// Definition flag: pin the map at KPROG_PIN_FORMAT with its name.
constexpr u32 KPROG_MAP_PIN = 0x1;
#define KPROG_PIN_FORMAT "/sys/fs/bpf/%s"
// Longest pin path, without its NUL.
constexpr size_t KPROG_PIN_PATH_MAX = 28;

// One map of a kernel program, normally static and owned by its user.
struct kprog_map_def {
  u32 type;         // kernel map type
  u32 key_size;     // bytes
  u32 value_size;   // bytes
  u32 max_entries;  // may be changed before the map is opened
  char name[16];    // NUL-terminated; also the pin name (never passed to the kernel)
  u32 flags;        // KPROG_MAP_PIN
  s32 fd;           // -1 while closed
};

// A map name bound to a descriptor for kprog_program_load.
struct kprog_map_binding {
  const char *name;
  int fd;
};

// Information records of BPF_OBJ_GET_INFO_BY_FD as far as the callers read
// them: the map record (80 bytes) and the program record (208 bytes).
constexpr u32 KPROG_MAP_INFO_SIZE = 80;
constexpr u32 KPROG_PROG_INFO_SIZE = 208;
struct kprog_map_info {
  u32 type;
  u32 id;
  u32 key_size;
  u32 value_size;
  u32 max_entries;
  u32 map_flags;
  char name[16];
  u8 rest[KPROG_MAP_INFO_SIZE - 40];
};
static_assert(sizeof(struct kprog_map_info) == KPROG_MAP_INFO_SIZE);
static_assert(offsetof(struct kprog_map_info, key_size) == 8);
static_assert(offsetof(struct kprog_map_info, value_size) == 12);
static_assert(offsetof(struct kprog_map_info, max_entries) == 16);
// Offset of the JIT-compiled length (u32) in the program record.
constexpr u32 KPROG_PROG_INFO_JITED_LEN = 16;
// Offset of the program id (u32) in the program record.
constexpr u32 KPROG_PROG_INFO_ID = 4;

// ---- bpf(2) commands; each returns the system call's result ----

int kprog_map_create(u32 type, u32 key_size, u32 value_size, u32 max_entries);
int kprog_map_lookup(int fd, const void *key, void *value);
int kprog_map_update(int fd, const void *key, const void *value, u64 flags);
int kprog_map_delete(int fd, const void *key);
// The key after key; the first key for a NULL key.
int kprog_map_next_key(int fd, const void *key, void *next_key);
int kprog_prog_load(u32 type, const struct kprog_insn *insns, u32 insn_count, const char *license, char *log,
                    u32 log_size, u32 log_level);
int kprog_obj_pin(const char *path, int fd);
int kprog_obj_get(const char *path);
int kprog_obj_get_info(int fd, void *info, u32 length);

// ---- Built on them ----

// Create the map when closed and, with KPROG_MAP_PIN and a name, pin it in
// place of whatever was at its pin path (a failed pin leaves it usable).
// The descriptor, or -1.
int kprog_map_open(struct kprog_map_def *def);
// Remove the pin and close: close's result, or the negative descriptor of
// a closed definition.
int kprog_map_close(struct kprog_map_def *def);
// Copy the instructions, bind every map reference to the binding of its
// name (EINVAL when one is missing) and load the copy as an XDP program.
// With log_size, the verifier log (level 1) goes to log; a load refused
// only because that log outgrew the buffer is repeated without it.
// Descriptor or -1.
int kprog_program_load(const struct kprog_program *program, const struct kprog_map_binding *bindings,
                       u32 binding_count, char *log, u32 log_size);
// Zero the 208-byte buffer and read the program record into it.
int kprog_prog_get_info(int fd, void *info);

// Device map helpers (4-byte keys and values, else EOPNOTSUPP): the key
// that holds the interface (ENOENT), or the first free key that now does
// (ENOMEM when full); remove deletes a key.
int kprog_devmap_find(int fd, u32 ifindex);
int kprog_devmap_add(int fd, u32 ifindex);
int kprog_devmap_remove(int fd, u32 key);

// XDP attachment flags of IFLA_XDP_FLAGS.
constexpr u32 KPROG_XDP_UPDATE_IF_NOEXIST = 1u << 0;
constexpr u32 KPROG_XDP_SKB_MODE = 1u << 1;  // generic
constexpr u32 KPROG_XDP_DRV_MODE = 1u << 2;  // native
constexpr u32 KPROG_XDP_HW_MODE = 1u << 3;
constexpr u32 KPROG_XDP_MODES = KPROG_XDP_SKB_MODE | KPROG_XDP_DRV_MODE | KPROG_XDP_HW_MODE;

// IFLA_XDP_ATTACHED: how programs are attached to an interface.
enum kprog_xdp_attached {
  KPROG_XDP_ATTACHED_NONE = 0,
  KPROG_XDP_ATTACHED_DRV = 1,
  KPROG_XDP_ATTACHED_SKB = 2,
  KPROG_XDP_ATTACHED_HW = 3,
  KPROG_XDP_ATTACHED_MULTI = 4,
};

// RTM_SETLINK with IFLA_XDP: the program (descriptor -1 detaches) with the
// flags (none sent when 0). 0, or -1 with the kernel's error (EINVAL for a
// reply that is not the acknowledgement of the request).
int kprog_xdp_attach(u32 ifindex, int fd, u32 flags);
// Detach the program of one mode: descriptor -1 with
// KPROG_XDP_UPDATE_IF_NOEXIST and the mode flag (KPROG_XDP_SKB_MODE,
// KPROG_XDP_DRV_MODE, KPROG_XDP_HW_MODE, or 0 for the kernel's default
// mode, which is native on drivers that have it). A program attached in
// another mode stays.
int kprog_xdp_detach(u32 ifindex, u32 mode);
// The interface's IFLA_XDP_ATTACHED value (enum kprog_xdp_attached), and
// the id of its program (of one of them when several) in *prog_id when not
// NULL; -1 when the link cannot be read.
int kprog_xdp_query(u32 ifindex, u32 *prog_id);
// The mode flag that detaches a program attached as IFLA_XDP_ATTACHED
// says (0 for none or several).
u32 kprog_xdp_mode_flag(int attached);

// ---- XDP flow map elements ----

// Create or replace.
int xdp_map_update(int fd, const void *key, const void *value);
// With old_value, read the element there first and fail without deleting
// when that fails.
int xdp_map_delete(int fd, const void *key, void *old_value);
int xdp_map_lookup(int fd, const void *key, void *value);
