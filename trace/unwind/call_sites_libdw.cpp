// SPDX-License-Identifier: MIT
// Call sites found with elfutils' libdw: the stopped thread's stack unwound
// from its registers and memory, as eu-stack does, and the first frame of
// the program itself named by its debugging information.
//
// The files a process has mapped, and what libdw reads of them (the frames'
// unwinding tables, the line tables), are one `Image`, shared by the
// processes whose memory has the same layout: a fork's child has its
// parent's until it execs. So a run of a thousand forks reads its program
// and its C library once, not a thousand times. An image is attached to no
// thread of its own: its callbacks read the registers and the memory of
// whichever thread is being unwound.
#include "call_sites.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string_view>
#include <utility>

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

#include "arch.hpp"

namespace fanout_trace {

namespace {

// No stack that a call is made from runs this deep between the C library's
// entry and the program, and none is followed further.
constexpr int deepest_frame = 64;

// The thread that the callbacks of an image read, set for each unwinding.
struct Target {
    pid_t tid = -1;
    // The registers to start from, where not the thread's own.
    std::optional<arch::FrameRegisters> given;
    bool registers_read = false;
};

pid_t no_more_threads(Dwfl* /*dwfl*/, void* /*arg*/, void** /*thread_arg*/)
{
    return 0;
}

bool the_target(Dwfl* /*dwfl*/, pid_t /*tid*/, void* arg, void** thread_arg)
{
    *thread_arg = arg;
    return true;
}

bool read_word(Dwfl* /*dwfl*/, Dwarf_Addr address, Dwarf_Word* result, void* arg)
{
    const auto* target = static_cast<const Target*>(arg);
    errno = 0;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace takes the address as a pointer
    const long word = ::ptrace(PTRACE_PEEKDATA, target->tid, reinterpret_cast<void*>(address), nullptr);
    if (errno != 0) {
        return false;
    }
    *result = static_cast<Dwarf_Word>(word);
    return true;
}

bool initial_registers(Dwfl_Thread* thread, void* arg)
{
    auto* target = static_cast<Target*>(arg);
    const auto registers = target->given ? target->given : arch::frame_registers(target->tid);
    target->registers_read = registers.has_value();
    if (!registers) {
        return false;
    }
    const std::vector<Dwarf_Word> values{registers->values.begin(), registers->values.end()};
    if (!dwfl_thread_state_registers(thread, registers->first, static_cast<unsigned>(values.size()), values.data())) {
        return false;
    }
    if (registers->pc_apart) {
        dwfl_thread_state_register_pc(thread, registers->pc);
    }
    return true;
}

const Dwfl_Thread_Callbacks thread_callbacks{no_more_threads,   the_target, read_word,
                                             initial_registers, nullptr,    nullptr};

// The folder of the debugging information that is installed apart from
// the programs it describes (Debian's -dbgsym packages).
constexpr std::string_view debug_folder = "/usr/lib/debug";

bool is_file(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Whether the ELF file has a .debug_info section with something in it.
bool has_debug_section(Elf* elf)
{
    std::size_t names = 0;
    if (elf_getshdrstrndx(elf, &names) != 0) {
        return false;
    }
    for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr; section = elf_nextscn(elf, section)) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr) {
            continue;
        }
        const char* name = elf_strptr(elf, names, header.sh_name);
        if (name != nullptr && std::strcmp(name, ".debug_info") == 0 && header.sh_type == SHT_PROGBITS &&
            header.sh_size > 0) {
            return true;
        }
    }
    return false;
}

// Whether the debugging information of the ELF file at `path` is in a file
// of its own where libdw looks for one: by its build id under
// /usr/lib/debug, or by its debug link beside it.
bool has_debug_file(Elf* elf, const std::string& path)
{
    const void* id = nullptr;
    const ssize_t length = dwelf_elf_gnu_build_id(elf, &id);
    if (length > 1) {
        const auto* bytes = static_cast<const unsigned char*>(id);
        std::string hex;
        for (ssize_t at = 0; at < length; ++at) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", bytes[at]);
            hex += pair;
            if (at == 0) {
                hex += '/';
            }
        }
        if (is_file(std::string{debug_folder} + "/.build-id/" + hex + ".debug")) {
            return true;
        }
    }
    GElf_Word crc = 0;
    const char* link = dwelf_elf_gnu_debuglink(elf, &crc);
    if (link == nullptr) {
        return false;
    }
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    return is_file(folder + "/" + link) || is_file(folder + "/.debug/" + link) ||
           is_file(std::string{debug_folder} + folder + "/" + link);
}

// Whether the executable at `path` has debugging information, in itself or
// in a file of its own. Read here, not by libdw's search, which ends by
// asking the debuginfod servers: a tracer that went to the network at each
// run would surprise whoever runs it.
bool has_debug_info(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    elf_version(EV_CURRENT);
    Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    const bool found = elf != nullptr && (has_debug_section(elf) || has_debug_file(elf, path));
    if (elf != nullptr) {
        elf_end(elf);
    }
    ::close(fd);
    return found;
}

// The mark on the executable's module, in its user data, where it has
// debugging information.
char program_mark = 0;

// Debugging information in a file of its own is looked for only for the
// program: the C library's (libc6-dbg) would cost a run more to read than
// it says, as the functions a program calls are named in its own symbols.
int program_debuginfo(Dwfl_Module* module, void** user, const char* name, Dwarf_Addr base, const char* file,
                      const char* debuglink, GElf_Word crc, char** debuginfo)
{
    if (*user != &program_mark) {
        return -1;
    }
    return dwfl_standard_find_debuginfo(module, user, name, base, file, debuglink, crc, debuginfo);
}

char* no_debuginfo_path = nullptr;
const Dwfl_Callbacks file_callbacks{dwfl_linux_proc_find_elf, program_debuginfo, nullptr, &no_debuginfo_path};

struct DwflEnd {
    void operator()(Dwfl* dwfl) const { dwfl_end(dwfl); }
};
using DwflHandle = std::unique_ptr<Dwfl, DwflEnd>;

std::string demangled(const char* name)
{
    if (name == nullptr) {
        return "";
    }
    int status = 0;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = status == 0 && plain != nullptr ? plain : name;
    std::free(plain); // NOLINT(cppcoreguidelines-no-malloc): __cxa_demangle's buffer is malloc's
    return text;
}

// What the program called, from the name of the C library's function it
// entered: "__libc_fork" and "__fork" are fork, "__posix_spawn" is
// posix_spawn.
std::string called(const char* symbol)
{
    std::string name = symbol == nullptr ? "" : symbol;
    name.erase(0, name.find_first_not_of('_'));
    if (name.starts_with("libc_")) {
        name.erase(0, 5);
    }
    const auto at = name.find('@');
    return name.substr(0, at);
}

std::string base_name_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The innermost function, inlined or not, that the debugging information
// says holds `address` (of the module's own addresses).
std::string function_of_lines(Dwfl_Module* module, Dwarf_Addr address)
{
    Dwarf_Addr bias = 0;
    Dwarf_Die* unit = dwfl_module_addrdie(module, address, &bias);
    if (unit == nullptr) {
        return "";
    }
    Dwarf_Die* scopes = nullptr;
    const int count = dwarf_getscopes(unit, address - bias, &scopes);
    std::string name;
    for (int at = 0; at < count && name.empty(); ++at) {
        const int tag = dwarf_tag(&scopes[at]);
        if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine) {
            Dwarf_Attribute attribute;
            const char* linkage = dwarf_formstring(dwarf_attr_integrate(&scopes[at], DW_AT_linkage_name, &attribute));
            name = linkage != nullptr ? demangled(linkage) : demangled(dwarf_diename(&scopes[at]));
        }
    }
    std::free(scopes); // NOLINT(cppcoreguidelines-no-malloc): dwarf_getscopes's array is malloc's
    return name;
}

} // namespace

struct Function {
    Dwarf_Addr start = 0;
    Dwarf_Addr end = 0;
    std::string name;
};

// The files mapped into the processes that share it, as libdw reads them.
struct Image {
    DwflHandle dwfl;
    Dwfl_Module* program = nullptr; // the executable's module
    bool program_lines = false;     // it has debugging information
    std::string path;
    Target target;
    // The functions of each module, by address, read once: libdw looks a
    // symbol up by going through all of them, which a walk of a few frames
    // through the C library would pay for at every call.
    std::map<Dwfl_Module*, std::vector<Function>> functions;
};

// A function of a module's symbols: where it starts and ends, and the name
// a program calls it by. A function has several names in the C library
// (_IO_fflush and fflush, __libc_fork and fork): the one without a leading
// underscore, the shortest where there are several, is what a program
// writes.
bool better_name(const std::string& one, const std::string& other)
{
    const bool plain = !one.starts_with('_');
    const bool other_plain = !other.starts_with('_');
    return plain != other_plain ? plain : one.size() < other.size();
}

// The function of the module's symbols at `address`, where one is there.
const Function* function_at(Image& image, Dwfl_Module* module, Dwarf_Addr address)
{
    auto [known, made] = image.functions.try_emplace(module);
    std::vector<Function>& all = known->second;
    if (made) {
        const int count = dwfl_module_getsymtab(module);
        for (int at = 1; at < count; ++at) {
            GElf_Sym symbol;
            GElf_Addr value = 0;
            const char* name = dwfl_module_getsym_info(module, at, &symbol, &value, nullptr, nullptr, nullptr);
            const int type = GELF_ST_TYPE(symbol.st_info);
            if (name != nullptr && *name != '\0' && value != 0 && (type == STT_FUNC || type == STT_GNU_IFUNC)) {
                all.push_back(Function{value, value + std::max<GElf_Xword>(symbol.st_size, 1), name});
            }
        }
        std::sort(all.begin(), all.end(), [](const Function& a, const Function& b) {
            return a.start != b.start ? a.start < b.start : better_name(a.name, b.name);
        });
        // One entry a function, by its best name.
        all.erase(std::unique(all.begin(), all.end(),
                              [](const Function& a, const Function& b) { return a.start == b.start; }),
                  all.end());
    }
    const auto after = std::upper_bound(all.begin(), all.end(), address,
                                        [](Dwarf_Addr at, const Function& function) { return at < function.start; });
    if (after == all.begin()) {
        return nullptr;
    }
    const Function& function = *std::prev(after);
    return address < function.end ? &function : nullptr;
}

struct CallSites::State {
    LinesWhen when;
    // By process: whether it is looked into, and its image once it has one.
    std::map<pid_t, bool> looked_into;
    std::map<pid_t, std::shared_ptr<Image>> images;
    // By executable: whether it has debugging information.
    std::map<std::string, bool> has_lines;
};

namespace {

// One frame's place, from the unwinding.
struct Frame {
    Dwarf_Addr pc = 0;
    Dwarf_Addr looked_up = 0; // the address whose place is the frame's: the call, before the return address
    Dwfl_Module* module = nullptr;
};

// The walk down the stack: frames until the first of the program's own.
struct Walk {
    Image* image = nullptr;
    int frames = 0;
    std::optional<Frame> found;
    std::string entered;     // the last function of another file before it that has a name
    std::string nearest;     // the name of the frame just before it, empty where it has none
    Dwarf_Addr outside = 0;  // a frame that lies in no file the image knows, where one does
    bool after_main = false; // it came from the C library's start-up code, after main returned
    // The last frame had a table that says how to unwind it: where it had
    // none, libdw guesses the next one from the frame pointer, which may
    // skip a caller, and the walk is not followed past it.
    bool last_in_table = true;
};

// Whether a table of the module's (.eh_frame or .debug_frame) tells how to
// unwind the frame at `address`.
bool in_table(Dwfl_Module* module, Dwarf_Addr address)
{
    for (const bool eh : {true, false}) {
        Dwarf_Addr bias = 0;
        Dwarf_CFI* table = eh ? dwfl_module_eh_cfi(module, &bias) : dwfl_module_dwarf_cfi(module, &bias);
        Dwarf_Frame* frame = nullptr;
        if (table != nullptr && dwarf_cfi_addrframe(table, address - bias, &frame) == 0) {
            std::free(frame); // NOLINT(cppcoreguidelines-no-malloc): dwarf_cfi_addrframe's frame is malloc's
            return true;
        }
    }
    return false;
}

int on_frame(Dwfl_Frame* state, void* arg)
{
    auto* walk = static_cast<Walk*>(arg);
    Dwarf_Addr pc = 0;
    bool activation = false;
    if (!dwfl_frame_pc(state, &pc, &activation)) {
        return DWARF_CB_ABORT;
    }
    // The first frame is stopped at a system call, its pc past the
    // instruction that made it; a frame that a signal interrupted is at the
    // instruction it was to run; every other one returns past its call.
    const bool initial = walk->frames == 0;
    const bool interrupted = activation && !initial;
    const Dwarf_Addr looked_up = interrupted ? pc : pc - 1;
    if (!walk->last_in_table) {
        return DWARF_CB_ABORT;
    }
    ++walk->frames;
    Dwfl_Module* module = dwfl_addrmodule(walk->image->dwfl.get(), looked_up);
    if (module == nullptr) {
        walk->outside = pc;
        return DWARF_CB_ABORT;
    }
    // In a program linked statically, the C library is in the executable
    // too: where the program has lines, its own code is what has them.
    const bool in_program = module == walk->image->program &&
                            (!walk->image->program_lines || dwfl_module_getsrc(module, looked_up) != nullptr);
    if (in_program) {
        walk->found = Frame{pc, looked_up, module};
        return DWARF_CB_ABORT;
    }
    const Function* function = function_at(*walk->image, module, looked_up);
    const std::string name = function == nullptr ? "" : called(function->name.c_str());
    // The C library's start-up calls exit once main has returned: a call
    // made from there (exit's flush of standard output) has no place in the
    // program's own code.
    if (name == "start_main" || name == "start_call_main") {
        walk->after_main = true;
        return DWARF_CB_ABORT;
    }
    // A function of the C library's own, which is not among its symbols, is
    // not what the program called: the last one that is named is.
    if (!name.empty()) {
        walk->entered = name;
    }
    walk->nearest = name;
    // libdw looks up the table of the first frame, and of one that a signal
    // interrupted, at its pc, and of every other one at its call.
    walk->last_in_table = in_table(module, initial || interrupted ? pc : looked_up);
    return walk->frames >= deepest_frame ? DWARF_CB_ABORT : DWARF_CB_OK;
}

// One walk down the stack of the thread `tid`, from the registers given or
// else its own.
Walk walked(Image& image, pid_t tid, std::optional<arch::FrameRegisters> given, int& error)
{
    Walk walk;
    walk.image = &image;
    image.target.tid = tid;
    image.target.given = std::move(given);
    image.target.registers_read = false;
    if (dwfl_getthread_frames(image.dwfl.get(), tid, on_frame, &walk) != 0 && !walk.found) {
        error = dwfl_errno();
    }
    return walk;
}

// Why the walk did not reach the program.
std::string not_reached(const Walk& walk, const Target& target, int error)
{
    if (!target.registers_read) {
        return "its registers are not those of a 64-bit program of this machine, whose stacks alone are followed";
    }
    if (walk.outside != 0) {
        char where[64];
        std::snprintf(where, sizeof where, "%#llx", static_cast<unsigned long long>(walk.outside));
        return std::string{"its stack has a frame at "} + where + ", in no file that the process has mapped";
    }
    if (!walk.last_in_table) {
        return "its stack cannot be followed with certainty past " +
               (walk.entered.empty() ? std::string{"a function"} : walk.entered + "()") +
               ", which has no table that tells how to unwind it there";
    }
    if (walk.frames >= deepest_frame) {
        return "its stack was followed " + std::to_string(deepest_frame) + " frames deep without reaching the program";
    }
    return std::string{"its stack could not be followed to the program"} +
           (walk.entered.empty() ? std::string{} : " from " + walk.entered + "()") +
           (error != 0 ? std::string{" ("} + dwfl_errmsg(error) + ")" : std::string{});
}

} // namespace

CallSites::CallSites(LinesWhen when) : state_(std::make_unique<State>())
{
    state_->when = when;
}

CallSites::~CallSites() = default;

bool CallSites::built_in()
{
    return true;
}

namespace {

// Whether the executable at `path` has debugging information, read once.
bool program_has_lines(std::map<std::string, bool>& known, const std::string& path)
{
    if (const auto found = known.find(path); found != known.end()) {
        return found->second;
    }
    return known[path] = has_debug_info(path);
}

// The files that `pid` has mapped now, read anew; none where they cannot
// be read, or the executable is not among them.
std::shared_ptr<Image> new_image(pid_t pid)
{
    auto image = std::make_shared<Image>();
    image->dwfl.reset(dwfl_begin(&file_callbacks));
    if (!image->dwfl) {
        return nullptr;
    }
    dwfl_report_begin(image->dwfl.get());
    const int reported = dwfl_linux_proc_report(image->dwfl.get(), pid);
    dwfl_report_end(image->dwfl.get(), nullptr, nullptr);
    if (reported != 0 || !dwfl_attach_state(image->dwfl.get(), nullptr, pid, &thread_callbacks, &image->target)) {
        return nullptr;
    }
    // The executable is the file /proc/PID/exe names, as the maps name it.
    std::string exe(4096, '\0');
    const ssize_t length = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe.data(), exe.size());
    exe.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    image->path = exe;
    struct Search {
        const std::string* exe;
        Dwfl_Module* found;
    } search{&exe, nullptr};
    dwfl_getmodules(
        image->dwfl.get(),
        [](Dwfl_Module* module, void** user, const char* name, Dwarf_Addr /*start*/, void* arg) -> int {
            auto* wanted = static_cast<Search*>(arg);
            if (name != nullptr && *wanted->exe == name) {
                wanted->found = module;
                if (has_debug_info(name)) {
                    *user = &program_mark;
                }
                return DWARF_CB_ABORT;
            }
            return DWARF_CB_OK;
        },
        &search, 0);
    image->program = search.found;
    if (image->program == nullptr) {
        return nullptr;
    }
    Dwarf_Addr bias = 0;
    image->program_lines = dwfl_module_getdwarf(image->program, &bias) != nullptr;
    return image;
}

// The image of `pid`: its maker's where it has one, else one read now.
std::shared_ptr<Image> image_of(std::map<pid_t, std::shared_ptr<Image>>& images, pid_t pid)
{
    auto& image = images[pid];
    if (!image) {
        image = new_image(pid);
    }
    return image;
}

// One walk down the stack of `tid` from its own registers; where it stops at
// once in a wrapper in assembly, stopped at its system call where it has no
// table (the C library's clone ends its table there, for the child's sake),
// a second from the wrapper's caller, which it returns to as a leaf: taken
// only where that address follows a call.
Walk walked_from_the_call(Image& image, pid_t tid, int& error)
{
    Walk walk = walked(image, tid, std::nullopt, error);
    if (walk.found || walk.after_main || walk.frames != 1 || walk.last_in_table || walk.outside != 0) {
        return walk;
    }
    const auto registers = arch::frame_registers(tid);
    auto caller = registers ? arch::returned_from_leaf(tid, *registers) : std::nullopt;
    if (!caller || !arch::follows_a_call(tid, caller->pc)) {
        return walk;
    }
    const Walk leaf = walk;
    walk = walked(image, tid, std::move(caller), error);
    if (walk.entered.empty()) {
        walk.entered = leaf.entered;
    }
    if (walk.frames == 1) {
        walk.nearest = leaf.nearest;
    }
    walk.frames += leaf.frames;
    return walk;
}

// The name of the symbol whose relocation fills the slot at `slot` (an
// address of the process) of the module's global offset table; empty where
// no relocation of the module's does.
std::string relocated_at(Dwfl_Module* module, Dwarf_Addr slot)
{
    Dwarf_Addr bias = 0;
    Elf* elf = dwfl_module_getelf(module, &bias);
    if (elf == nullptr) {
        return "";
    }
    const GElf_Addr wanted = slot - bias;
    for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr; section = elf_nextscn(elf, section)) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_RELA || header.sh_entsize == 0) {
            continue;
        }
        Elf_Data* relocations = elf_getdata(section, nullptr);
        Elf_Scn* symbols = elf_getscn(elf, header.sh_link);
        GElf_Shdr symbols_header;
        Elf_Data* symbol_data = symbols == nullptr ? nullptr : elf_getdata(symbols, nullptr);
        if (relocations == nullptr || symbol_data == nullptr || gelf_getshdr(symbols, &symbols_header) == nullptr) {
            continue;
        }
        const auto count = static_cast<int>(header.sh_size / header.sh_entsize);
        for (int at = 0; at < count; ++at) {
            GElf_Rela relocation;
            GElf_Sym symbol;
            if (gelf_getrela(relocations, at, &relocation) == nullptr || relocation.r_offset != wanted ||
                gelf_getsym(symbol_data, static_cast<int>(GELF_R_SYM(relocation.r_info)), &symbol) == nullptr) {
                continue;
            }
            const char* name = elf_strptr(elf, symbols_header.sh_link, symbol.st_name);
            return name == nullptr ? "" : called(name);
        }
    }
    return "";
}

// What the call in the program's frame called, read from the call itself:
// a direct call of a stub of the procedure linkage table calls the symbol
// that the relocation of the stub's slot names; a direct call of the start
// of a function, that function. The frames below the program's cannot tell
// it: a function that ends in a jump to another (posix_spawn on arm64,
// which jumps to the C library's own __spawni) leaves no frame of its own.
// Empty where the call does not say (a call through a register).
std::string named_by_the_call(Image& image, pid_t tid, const Frame& frame)
{
    const auto target = arch::direct_call_target(tid, frame.pc);
    Dwfl_Module* module = target ? dwfl_addrmodule(image.dwfl.get(), *target) : nullptr;
    if (module == nullptr) {
        return "";
    }
    if (const Function* function = function_at(image, module, *target);
        function != nullptr && function->start == *target) {
        return called(function->name.c_str());
    }
    const auto slot = arch::stub_slot(tid, *target);
    return slot ? relocated_at(module, *slot) : "";
}

// A source file's path as the line table gives it, made absolute from the
// folder that its unit was compiled in where libdw leaves it relative (a
// file in a folder below that one, in DWARF 5); relative where that folder
// is too (a prefix map).
std::string absolute_source(Dwfl_Line* line, const char* file)
{
    if (*file == '/') {
        return file;
    }
    Dwarf_Die* unit = dwfl_linecu(line);
    Dwarf_Attribute attribute;
    const char* folder = unit == nullptr ? nullptr : dwarf_formstring(dwarf_attr(unit, DW_AT_comp_dir, &attribute));
    if (folder == nullptr || *folder != '/') {
        return file;
    }
    return std::string{folder} + "/" + file;
}

// The place of the program's frame that the walk found, from what the
// program carries of it.
void place_frame(Image& image, const Frame& frame, CallSite& site)
{
    Dwfl_Module* module = frame.module;
    site.return_address = frame.pc;
    Dwarf_Addr bias = 0;
    if (dwfl_module_getelf(module, &bias) != nullptr) {
        site.program_address = frame.pc - bias;
    }
    if (const Function* function = function_at(image, module, frame.looked_up)) {
        site.function = demangled(function->name.c_str());
        site.function_offset = frame.pc - function->start;
    }
    Dwfl_Line* line = dwfl_module_getsrc(module, frame.looked_up);
    if (line == nullptr) {
        return;
    }
    int number = 0;
    int column = 0;
    const char* file = dwfl_lineinfo(line, nullptr, &number, &column, nullptr, nullptr);
    if (file != nullptr && number > 0) {
        site.file = absolute_source(line, file);
        site.line = number;
        site.column = column;
        if (std::string inner = function_of_lines(module, frame.looked_up); !inner.empty()) {
            site.function = std::move(inner);
        }
    } else if (file != nullptr) {
        site.unsure = "the compiler gave the call no line";
    }
}

} // namespace

std::optional<std::string> CallSites::program_started(pid_t pid, const std::string& path)
{
    state_->images.erase(pid);
    if (state_->when == LinesWhen::never) {
        state_->looked_into[pid] = false;
        return std::nullopt;
    }
    const bool lines = program_has_lines(state_->has_lines, path);
    state_->looked_into[pid] = lines || state_->when == LinesWhen::always;
    if (lines || state_->when != LinesWhen::always) {
        return std::nullopt;
    }
    return base_name_of(path) +
           " has no debugging information: its calls are named by function and offset, or by address where it "
           "has no symbols either; build it with -g to see their lines";
}

void CallSites::forked(pid_t parent, pid_t child)
{
    const auto looked = state_->looked_into.find(parent);
    state_->looked_into[child] = looked != state_->looked_into.end() && looked->second;
    if (const auto image = state_->images.find(parent); image != state_->images.end()) {
        state_->images[child] = image->second;
    }
}

void CallSites::gone(pid_t pid)
{
    state_->looked_into.erase(pid);
    state_->images.erase(pid);
}

std::optional<CallSite> CallSites::find(pid_t pid, pid_t tid, const std::string& system_call)
{
    const auto looked = state_->looked_into.find(pid);
    if (looked == state_->looked_into.end() || !looked->second) {
        return std::nullopt;
    }
    CallSite site;
    site.call = system_call;
    std::shared_ptr<Image> image = image_of(state_->images, pid);
    Walk walk;
    int error = 0;
    // A frame in no file that the image knows: the process has mapped one
    // since the image was read. Read its files again, once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!image) {
            site.unsure = "its files cannot be read (/proc/" + std::to_string(pid) + "/maps)";
            return site;
        }
        walk = walked_from_the_call(*image, tid, error);
        if (walk.found || walk.outside == 0 || attempt == 1) {
            break;
        }
        image = state_->images[pid] = new_image(pid);
    }
    site.program = image->path;
    if (!walk.entered.empty()) {
        site.call = walk.entered;
    }
    if (walk.after_main) {
        site.after_main_returned = true;
    } else if (!walk.found) {
        site.unsure = not_reached(walk, image->target, error);
    } else {
        place_frame(*image, *walk.found, site);
        // Where the program made the system call itself, it is the call.
        // Else the program's call names what it called; where it does not,
        // the frame just below the program's is that function only where it
        // has a name: one without may be a function that the one called
        // jumped to, and no name is better than a wrong one.
        if (walk.frames > 1) {
            std::string name = named_by_the_call(*image, tid, *walk.found);
            site.call = name.empty() ? walk.nearest : std::move(name);
        }
    }
    return site;
}

} // namespace fanout_trace
