// Build step of the kernel programs: turns eBPF objects compiled by clang
// into the instruction arrays and map relocation records that the daemon
// loads (struct kprog_program). Each program is the one executable section
// "xdp" of its object; its relocations must all be 64-bit immediate loads
// of map reference symbols named in the map list. Such an instruction gets
// the map-name index as its immediate and the map-descriptor source
// register, and one relocation record with shift 0 and addend 0. Anything
// the loader could not bind (calls to subprograms, data sections, other
// symbols) stops the build.
//
// Usage: kprog_embed OUTPUT LICENSE MAPS PROGRAM...
//   MAPS     comma-separated map names, in index order
//   PROGRAM  variable:name:object; an empty object emits an absent build
#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint8_t BPF_LD_IMM64 = 0x18;
constexpr uint8_t BPF_JMP_CALL = 0x85;
constexpr uint8_t BPF_PSEUDO_MAP_FD = 1;
constexpr uint8_t BPF_PSEUDO_CALL = 1;
constexpr const char *PROGRAM_SECTION = "xdp";

struct Insn {
  uint8_t code;
  uint8_t regs;
  int16_t off;
  int32_t imm;
};
static_assert(sizeof(Insn) == 8);

struct Reloc {
  int index;
};

struct Program {
  std::string variable, name, object;
  std::vector<Insn> insns;
  std::vector<Reloc> relocs;
};

[[noreturn]] void fail(const std::string &what) {
  fprintf(stderr, "kprog_embed: %s\n", what.c_str());
  exit(1);
}

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep))
    parts.push_back(part);
  if (!s.empty() && s.back() == sep)
    parts.emplace_back();
  return parts;
}

template <typename T>
T read_at(const std::vector<char> &file, size_t offset, const std::string &what) {
  if (offset > file.size() || file.size() - offset < sizeof(T))
    fail(what + ": truncated");
  T value;
  memcpy(&value, file.data() + offset, sizeof value);
  return value;
}

std::string string_at(const std::vector<char> &file, const Elf64_Shdr &strtab, size_t offset, const std::string &what) {
  if (offset >= strtab.sh_size || strtab.sh_offset + strtab.sh_size > file.size())
    fail(what + ": bad string offset");
  const char *begin = file.data() + strtab.sh_offset + offset;
  size_t max = strtab.sh_size - offset;
  return std::string(begin, strnlen(begin, max));
}

void read_program(Program &p, const std::vector<std::string> &maps) {
  std::ifstream in(p.object, std::ios::binary);
  if (!in)
    fail(p.object + ": cannot open");
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string &o = p.object;
  auto eh = read_at<Elf64_Ehdr>(file, 0, o);
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_BPF)
    fail(o + ": not a little-endian 64-bit eBPF object");
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum)
    fail(o + ": bad section table");
  std::vector<Elf64_Shdr> sections;
  for (unsigned i = 0; i < eh.e_shnum; i++)
    sections.push_back(read_at<Elf64_Shdr>(file, eh.e_shoff + i * sizeof(Elf64_Shdr), o));
  auto name_of = [&](const Elf64_Shdr &s) { return string_at(file, sections[eh.e_shstrndx], s.sh_name, o); };

  int prog = -1, symtab = -1;
  for (unsigned i = 0; i < sections.size(); i++) {
    const Elf64_Shdr &s = sections[i];
    if (s.sh_type == SHT_SYMTAB)
      symtab = static_cast<int>(i);
    if (s.sh_type == SHT_PROGBITS && (s.sh_flags & SHF_EXECINSTR) && s.sh_size > 0) {
      if (name_of(s) != PROGRAM_SECTION)
        fail(o + ": code outside section \"xdp\" (" + name_of(s) + "); subprograms are not supported");
      prog = static_cast<int>(i);
    }
  }
  if (prog < 0)
    fail(o + ": no section \"xdp\"");
  const Elf64_Shdr &code = sections[prog];
  if (code.sh_size % sizeof(Insn) || code.sh_offset + code.sh_size > file.size())
    fail(o + ": bad program section");
  p.insns.resize(code.sh_size / sizeof(Insn));
  memcpy(p.insns.data(), file.data() + code.sh_offset, code.sh_size);

  std::vector<bool> bound(p.insns.size(), false);
  for (const Elf64_Shdr &s : sections) {
    if (s.sh_type == SHT_RELA)
      fail(o + ": RELA relocations are not supported");
    if (s.sh_type != SHT_REL || s.sh_info >= sections.size())
      continue;
    const Elf64_Shdr &target = sections[s.sh_info];
    if (!(target.sh_flags & SHF_EXECINSTR) || target.sh_size == 0)
      continue;  // relocations of debug or data sections do not reach the program
    if (static_cast<int>(s.sh_info) != prog || symtab < 0 || static_cast<int>(s.sh_link) != symtab)
      fail(o + ": unexpected relocation section " + name_of(s));
    const Elf64_Shdr &syms = sections[symtab];
    if (syms.sh_link >= sections.size())
      fail(o + ": bad symbol table");
    for (size_t r = 0; r < s.sh_size / sizeof(Elf64_Rel); r++) {
      auto rel = read_at<Elf64_Rel>(file, s.sh_offset + r * sizeof(Elf64_Rel), o);
      if (ELF64_R_SYM(rel.r_info) >= syms.sh_size / sizeof(Elf64_Sym))
        fail(o + ": bad symbol index");
      auto sym = read_at<Elf64_Sym>(file, syms.sh_offset + ELF64_R_SYM(rel.r_info) * sizeof(Elf64_Sym), o);
      std::string name = string_at(file, sections[syms.sh_link], sym.st_name, o);
      size_t index = rel.r_offset / sizeof(Insn);
      if (ELF64_R_TYPE(rel.r_info) != R_BPF_64_64 || rel.r_offset % sizeof(Insn) || index + 1 >= p.insns.size() ||
          p.insns[index].code != BPF_LD_IMM64)
        fail(o + ": relocation of " + name + " is not a 64-bit immediate load");
      size_t map = 0;
      while (map < maps.size() && maps[map] != name)
        map++;
      if (map == maps.size())
        fail(o + ": reference to " + name + ", which is not a map");
      Insn &insn = p.insns[index];
      insn.regs = static_cast<uint8_t>((insn.regs & 0x0f) | BPF_PSEUDO_MAP_FD << 4);
      insn.imm = static_cast<int32_t>(map);
      p.insns[index + 1].imm = 0;
      bound[index] = true;
      p.relocs.push_back({static_cast<int>(index)});
    }
  }
  for (size_t i = 0; i < p.insns.size(); i++) {
    const Insn &insn = p.insns[i];
    if (insn.code == BPF_JMP_CALL && (insn.regs >> 4) == BPF_PSEUDO_CALL)
      fail(o + ": calls to subprograms are not supported");
    if (insn.code == BPF_LD_IMM64) {
      if ((insn.regs >> 4) != 0 && !bound[i])
        fail(o + ": unbound 64-bit immediate load at instruction " + std::to_string(i));
      i++;  // the second half
    }
  }
  if (p.insns.size() > 0x7fff)
    fail(o + ": too many instructions");
}

std::string quoted(const std::string &s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\')
      q += '\\';
    q += c;
  }
  return q + "\"";
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4)
    fail("usage: kprog_embed OUTPUT LICENSE MAPS PROGRAM...");
  const std::string output = argv[1], license = argv[2];
  const std::vector<std::string> maps = split(argv[3], ',');
  std::vector<Program> programs;
  for (int i = 4; i < argc; i++) {
    std::vector<std::string> parts = split(argv[i], ':');
    if (parts.size() != 3 || parts[0].empty() || parts[1].empty())
      fail(std::string("bad program ") + argv[i]);
    Program p{parts[0], parts[1], parts[2], {}, {}};
    if (!p.object.empty())
      read_program(p, maps);
    programs.push_back(std::move(p));
  }

  std::ostringstream out;
  out << "// Generated by kprog_embed from the compiled kernel programs; do not edit.\n"
         "#include \"xdp/kprog.h\"\n\nnamespace {\n\nconstexpr const char *map_names[] = {";
  for (size_t i = 0; i < maps.size(); i++)
    out << (i ? ", " : "") << quoted(maps[i]);
  out << "};\n";
  for (const Program &p : programs) {
    if (p.insns.empty())
      continue;
    out << "\n// " << p.name << ": " << p.insns.size() << " instructions\nconstexpr struct kprog_insn "
        << p.variable << "_insns[] = {\n";
    char line[96];
    for (const Insn &insn : p.insns) {
      snprintf(line, sizeof line, "    {0x%02x, 0x%02x, %d, %d},\n", insn.code, insn.regs, insn.off, insn.imm);
      out << line;
    }
    out << "};\n";
    if (!p.relocs.empty()) {
      out << "constexpr struct kprog_reloc " << p.variable << "_relocs[] = {\n";
      for (const Reloc &r : p.relocs)
        out << "    {" << r.index << ", 0, 0},\n";
      out << "};\n";
    }
  }
  out << "\n}  // namespace\n";
  for (const Program &p : programs) {
    out << "\nextern const struct kprog_program " << p.variable << ";\nconstinit const struct kprog_program "
        << p.variable << " = {\n    " << quoted(p.name) << ", "
        << quoted(license) << ",\n";
    if (p.insns.empty())
      out << "    nullptr, 0, nullptr, 0,\n";
    else
      out << "    " << p.variable << "_insns, " << p.insns.size() << ", "
          << (p.relocs.empty() ? "nullptr" : p.variable + "_relocs") << ", " << p.relocs.size() << ",\n";
    out << "    map_names, " << maps.size() << "};\n";
  }

  std::string text = out.str();
  // Leave an unchanged file alone, so that its users are not rebuilt.
  std::ifstream old(output, std::ios::binary);
  if (old) {
    std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (previous == text)
      return 0;
  }
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  if (!file || !(file << text))
    fail(output + ": cannot write");
  return 0;
}
