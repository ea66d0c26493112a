// Where mandelbrot-render writes: standard output, FIFOs, devices, links and
// terminals, each written through or replaced as a user would expect.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "render_program.hpp"

namespace mandelbrot {
namespace {

using namespace process;
using namespace render_program;
using namespace std::chrono_literals;

// A link of the test's own made as /dev/stdout is, to /proc/self/fd/1: a
// program that wrongly replaced it replaces only this one, not the
// machine's /dev/stdout.
std::string stdoutLink(const Scratch& links) {
  const std::string link = links / "stdout";
  fs::create_symlink("/proc/self/fd/1", link);
  return link;
}

TEST(MandelbrotRender, WritesToStandardOutput) {
  Scratch links;
  const std::string link = stdoutLink(links);
  for (const std::string& output : {std::string("-"), link}) {
    SCOPED_TRACE(output);
    Scratch folder;
    const Result r = run(smallRender(output), {.folder = folder.path()});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, smallPpm());
    EXPECT_TRUE(folder.names().empty());
    EXPECT_TRUE(fs::is_symlink(link));
  }
  // Standard output redirected to a file: that file is written, and the
  // link stays the link it is.
  for (const std::string& output : {std::string("-"), link}) {
    SCOPED_TRACE(output + " into a file");
    Scratch folder;
    writeFile(folder / "out", "");
    const std::string path = folder / "out";
    const Result r = run(smallRender(output),
                         {.out = Stdout::kPath, .outPath = path.c_str()});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(path), smallPpm());
    EXPECT_EQ(folder.names(), std::vector<std::string>{"out"});
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(links.names(), std::vector<std::string>{"stdout"});
  }
}

TEST(MandelbrotRender, WritesIntoAFifoAsItIsRead) {
  Scratch folder;
  const std::string fifo = folder / "pipe.ppm";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Child child = start(smallRender(fifo));
  // The program waits in its open until this reader comes.
  const int reader = open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  const std::string received = readAll(reader);
  close(reader);
  const Result r = finish(child);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(received, smallPpm());
  struct stat status {};
  ASSERT_EQ(lstat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(folder.names(), std::vector<std::string>{"pipe.ppm"});
}

TEST(MandelbrotRender, ReportsAFifoWhoseReaderLeaves) {
  Scratch folder;
  const std::string fifo = folder / "pipe.ppm";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // 3 MB of PPM, far beyond a pipe's buffer; the reader takes a few bytes
  // and goes.
  Child child = start({kRender, "-w", "1000", "-H", "1000", "-o", fifo});
  const int reader = open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  char some[8];
  EXPECT_EQ(read(reader, some, sizeof some), 8);
  close(reader);
  const Result r = finish(child);
  EXPECT_EQ(r.err,
            "mandelbrot-render: cannot write '" + fifo + "': Broken pipe\n");
  EXPECT_EQ(r.status, 1);
}

TEST(MandelbrotRender, WritesToADeviceWithoutReplacingIt) {
  struct stat before {};
  ASSERT_EQ(stat("/dev/null", &before), 0);
  ASSERT_TRUE(S_ISCHR(before.st_mode));
  const Result r = run({kRender, "-w", "64", "-H", "48", "-o", "/dev/null"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  struct stat after {};
  ASSERT_EQ(lstat("/dev/null", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_rdev, before.st_rdev);
  EXPECT_EQ(after.st_ino, before.st_ino);
  for (const auto& entry : fs::directory_iterator("/dev")) {
    EXPECT_FALSE(
        entry.path().filename().string().starts_with(".mandelbrot-render."))
        << entry.path();
  }
}

TEST(MandelbrotRender, ReplacesASymbolicLinkToAFile) {
  struct Case {
    const char* what;
    bool targetExists;
  };
  for (const Case& c : {Case{"to a file", true}, Case{"dangling", false}}) {
    SCOPED_TRACE(c.what);
    Scratch folder;
    if (c.targetExists) writeFile(folder / "target", "the old image");
    fs::create_symlink("target", folder / "link");
    const Result r = run(smallRender(folder / "link"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::is_symlink(folder / "link"));
    EXPECT_EQ(readFile(folder / "link"), smallPpm());
    if (c.targetExists) {
      EXPECT_EQ(readFile(folder / "target"), "the old image");
      EXPECT_EQ(folder.names(), (std::vector<std::string>{"link", "target"}));
    } else {
      EXPECT_EQ(folder.names(), std::vector<std::string>{"link"});
    }
  }
}

TEST(MandelbrotRender, WritesThroughASymbolicLinkToADeviceOrFifo) {
  {
    SCOPED_TRACE("a device");
    Scratch folder;
    fs::create_symlink("/dev/null", folder / "link");
    const Result r = run(smallRender(folder / "link"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::is_symlink(folder / "link"));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_EQ(folder.names(), std::vector<std::string>{"link"});
  }
  SCOPED_TRACE("a FIFO");
  Scratch folder;
  const std::string fifo = folder / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("pipe", folder / "link");
  Child child = start(smallRender(folder / "link"));
  const int reader = open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  const std::string received = readAll(reader);
  close(reader);
  const Result r = finish(child);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(received, smallPpm());
  EXPECT_TRUE(fs::is_symlink(folder / "link"));
}

TEST(MandelbrotRender, ReplacesAnotherUsersLinkInASharedFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "making another user's link needs root";
  // As in /tmp: anyone may add names, only owners remove them. A link
  // planted there by someone else is not followed, even to a device.
  Scratch folder;
  fs::permissions(folder.path(), fs::perms::all | fs::perms::sticky_bit);
  fs::create_symlink("/dev/null", folder / "link");
  ASSERT_EQ(lchown((folder / "link").c_str(), 65534, 65534), 0);
  const Result r = run(smallRender(folder / "link"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::is_symlink(folder / "link"));
  EXPECT_EQ(readFile(folder / "link"), smallPpm());
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(MandelbrotRender, RefusesToWriteToATerminal) {
  const std::optional<Terminal> terminal = openTerminal();
  if (!terminal) GTEST_SKIP() << "no pseudo-terminal here";
  Scratch links;
  const std::string link = stdoutLink(links);
  struct Case {
    const char* what;
    std::string output;
    std::string err;
  };
  const Case cases[] = {
      {"standard output", "-",
       "cannot write to standard output: it is a terminal (redirect it, or "
       "name a file with --output)"},
      {"a link to it", link, "cannot write '" + link + "': it is a terminal"},
      {"the terminal by name", terminal->slave,
       "cannot write '" + terminal->slave + "': it is a terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch folder;
    Child child =
        start({kRender, "-o", c.output}, {.folder = folder.path(),
                                          .out = Stdout::kPath,
                                          .outPath = terminal->slave.c_str()});
    // Drained, and the program ended, so that one that did write cannot
    // hang the test; a program that has exited keeps its status.
    const std::string shown = readTerminal(terminal->master, 300ms);
    kill(child.pid, SIGKILL);
    const Result r = finish(child);
    EXPECT_EQ(r.err, "mandelbrot-render: " + c.err + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(shown, "");
    EXPECT_TRUE(folder.names().empty());
  }
  close(terminal->master);
}

// --- Links through /dev and /proc, tried on a /dev of the test's own ---
//
// Each run is in a mount namespace of its own with a tmpfs on /dev, so that
// a program that wrongly replaced /dev/stdout replaces only that tmpfs's.

const std::vector<std::string> kShellPath = {
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

// The command that starts a program in a private mount namespace where
// mounting works: as root, or as root of a user namespace; empty when
// neither is permitted. In a chroot "/" is no mount point and cannot be made
// private; there /dev alone is made private before anything is mounted on
// it, so that the tmpfs can never reach the machine's own /dev.
std::vector<std::string> privateMounts() {
  if (!fs::exists("/usr/bin/unshare")) return {};
  const std::vector<std::string> devOnly = {
      "--propagation",
      "unchanged",
      "/bin/sh",
      "-c",
      "mount --make-rprivate /dev && exec \"$@\"",
      "sh"};
  std::vector<std::vector<std::string>> commands = {
      {"/usr/bin/unshare", "-m", "--propagation", "private"},
      {"/usr/bin/unshare", "-r", "-m", "--propagation", "private"},
      {"/usr/bin/unshare", "-m"},
      {"/usr/bin/unshare", "-r", "-m"}};
  for (std::size_t k = 2; k < commands.size(); ++k) {
    commands[k].insert(commands[k].end(), devOnly.begin(), devOnly.end());
  }
  for (const std::vector<std::string>& command : commands) {
    std::vector<std::string> probe = command;
    probe.insert(probe.end(), {"/bin/sh", "-c", "mount -t tmpfs tmpfs /dev"});
    if (run(probe, {.env = kShellPath}).status == 0) return command;
  }
  return {};
}

// What /dev holds and what became of the run of `command` (a shell line on
// "$@", the program and its arguments), in a /dev that is a new tmpfs with
// /dev/fd and /dev/stdout made as the system makes them, then `setup`.
struct DevRun {
  std::string before;  // every entry: type, path, size, link target
  std::string after;   // "status N" and the entries again
  std::string err;
};

DevRun runOnOwnDev(const std::vector<std::string>& unshare,
                   const std::string& setup, const std::string& command,
                   const std::vector<std::string>& program) {
  const std::string script =
      "set -e\n"
      "mount -t tmpfs tmpfs /dev\n"
      "mkdir /dev/shm\n"
      "ln -s /proc/self/fd /dev/fd\n"
      "ln -s /proc/self/fd/1 /dev/stdout\n" +
      setup +
      "\n"
      "list() { find /dev -mindepth 1 -printf '%y %p %s %l\\n' | "
      "LC_ALL=C sort; }\n"
      "list\n"
      "echo --\n"
      "set +e\n" +
      command +
      "\n"
      "echo \"status $?\"\n"
      "list\n";
  std::vector<std::string> args = unshare;
  args.insert(args.end(), {"/bin/sh", "-c", script, "sh"});
  args.insert(args.end(), program.begin(), program.end());
  const Result r = run(args, {.env = kShellPath});
  const std::size_t cut = r.out.find("--\n");
  if (cut == std::string::npos) return {"", r.out, r.err};
  return {r.out.substr(0, cut), r.out.substr(cut + 3), r.err};
}

TEST(MandelbrotRender, NeverReplacesALinkThroughDevOrProc) {
  const std::vector<std::string> unshare = privateMounts();
  if (unshare.empty()) GTEST_SKIP() << "no private mount namespace here";
  struct Case {
    const char* what;
    const char* setup;
    const char* output;
    const char* command;
    const char* reason;
  };
  const Case cases[] = {
      // The machine's /dev/stdout, as root, with standard output closed.
      {"/dev/stdout, standard output closed", "", "/dev/stdout", "\"$@\" >&-",
       "cannot write to standard output: Bad file descriptor"},
      // The descriptor's own name, missing while it is closed.
      {"/dev/fd/1, standard output closed", "", "/dev/fd/1", "\"$@\" >&-",
       "cannot write to standard output: Bad file descriptor"},
      // A link of a user's to /dev/stdout leads to the closed descriptor.
      {"a link to /dev/stdout, standard output closed",
       "ln -s ../stdout /dev/shm/mine", "/dev/shm/mine", "\"$@\" >&-",
       "cannot write to standard output: Bad file descriptor"},
      // Standard output open: another closed descriptor, named by the path
      // (closed by the shell, as the test may have been given it open).
      {"a link to /dev/fd/5, closed", "ln -s fd/5 /dev/five", "/dev/five",
       "\"$@\" >&2 5>&-", "cannot write '/dev/five': Bad file descriptor"},
      {"/proc/self/fd/7, closed", "", "/proc/self/fd/7", "\"$@\" >&2 7>&-",
       "cannot write '/proc/self/fd/7': Bad file descriptor"},
      // Links into /dev and /proc whose targets are missing.
      {"a link into /dev to nothing", "ln -s sr0 /dev/cdrom", "/dev/cdrom",
       "\"$@\" >&2", "cannot write '/dev/cdrom': No such file or directory"},
      {"a link into /proc to nothing", "ln -s /proc/self/none /dev/gone",
       "/dev/gone", "\"$@\" >&2",
       "cannot write '/dev/gone': No such file or directory"},
      // A descriptor open on a regular file that is not standard output's:
      // neither replaced nor written through.
      {"a descriptor on another regular file", "echo old >/dev/shm/old",
       "/dev/fd/4", "\"$@\" 4>>/dev/shm/old >&2",
       "cannot write '/dev/fd/4': a link through /dev or /proc is followed "
       "only to a device, a FIFO or standard output's file"},
      {"a link in /dev to a regular file",
       "echo old >/dev/shm/old && ln -s shm/old /dev/image", "/dev/image",
       "\"$@\" >&2",
       "cannot write '/dev/image': a link through /dev or /proc is followed "
       "only to a device, a FIFO or standard output's file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DevRun r =
        runOnOwnDev(unshare, c.setup, c.command, smallRender(c.output));
    EXPECT_EQ(r.err, "mandelbrot-render: " + std::string(c.reason) + "\n");
    // The same entries, the links to the same targets: nothing replaced,
    // nothing left.
    EXPECT_EQ(r.after, "status 1\n" + r.before);
    EXPECT_NE(r.before.find("l /dev/stdout 15 /proc/self/fd/1\n"),
              std::string::npos)
        << r.before;
  }
}

TEST(MandelbrotRender, StillWritesThroughDevStdoutToItsFile) {
  const std::vector<std::string> unshare = privateMounts();
  if (unshare.empty()) GTEST_SKIP() << "no private mount namespace here";
  for (const char* output : {"/dev/stdout", "/dev/fd/1"}) {
    SCOPED_TRACE(output);
    Scratch folder;
    const DevRun r = runOnOwnDev(
        unshare, "", "\"$@\" >'" + folder / "out" + "'", smallRender(output));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.after, "status 0\n" + r.before);
    EXPECT_EQ(readFile(folder / "out"), smallPpm());
  }
}

}  // namespace
}  // namespace mandelbrot
