// brevakt-release: makes an update package from a build tree's bin directory, with the files that
// a target reads beside it. A release engineer publishes the update by copying them to the web
// server under the target's update address.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "brevakt/build_settings.h"
#include "common/files.h"
#include "common/result.h"
#include "common/runner.h"
#include "update/osext.h"
#include "update/package.h"
#include "update/signature.h"
#include "update/versions.h"

namespace {

namespace fs = std::filesystem;
using namespace brevakt::update;

// The text is itself a format string: its one {} receives the strip tool when --help is read. Any
// other brace put into it has to be doubled, or formatting fails at run time, since fmt::runtime
// skips the check at compile time.
constexpr const char* kUsage = R"(usage: brevakt-release [options]

Makes update.tar.gz from a build's bin directory: the program "brevakt" (stripped of its debug
information), its message files "active.en.toml" and "active.zh_CN.toml", and everything under
"resources/" when present, named relative to the version's directory. Beside it it writes
  update.tar.gz.version   the version text, as the packaged program reports it (--version)
  update.tar.gz.checksum  the package's SHA-512, 128 lowercase hex digits without line end
  update.tar.gz.sig       with --sign: the Ed25519 signature (hex) of the version text, a line
                          feed, the checksum and a line feed
Copy these files to the web server at the path of the targets' update address. Targets install
only a signed update whose version is newer than their own: build them with
BREVAKT_UPDATE_PUBKEY naming the public key of the key pair you sign with.

options:
  --from DIR        the bin directory (default: the one this tool is in)
  --out DIR         where to write the files (default: the working directory)
  --version TEXT    the version the package must hold; refused when the program reports
                    another (default: what the program reports)
  --name NAME       the package's file name (default: update.tar.gz)
  --sign KEY.pem    sign with this Ed25519 private key
  --strip PROGRAM   the strip tool for the program's architecture (default: {})
  --genkey KEY.pem  make a new key pair: KEY.pem (private, keep it off the build machines and
                    the update server) and KEY.pub.pem (for BREVAKT_UPDATE_PUBKEY), then stop
  --help            this text
)";

using brevakt::common::Fail;
using brevakt::common::Result;
using brevakt::common::Status;

// Takes the bytes as they are and serves binaries, message files and the PEM key alike. An empty
// file gives an empty string, not an error.
Result<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    const int err = errno;
    return brevakt::common::FileFail("open", p, err);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// name is both the path below the source directory and the name stored in the package, so
// "resources/a.png" finds the file and labels its entry.
Status addFile(std::vector<PackEntry>& entries, const fs::path& from, const std::string& name) {
  struct stat st {};
  const fs::path p = from / name;
  // lstat looks at a symbolic link itself instead of what it points to, so a link fails the type
  // check below even when its target is a plain file.
  if (::lstat(p.c_str(), &st) != 0) {
    const int err = errno;
    return brevakt::common::FileFail("stat", p, err);
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    return Fail(p.string() + " is neither a file nor a folder: targets install only those");
  }
  // Reduces the build machine's permissions to two cases: a folder or a file with any execute bit
  // gets 0755, anything else 0644. So a file with 0700 becomes 0755 and one with 0640 becomes
  // 0644, whatever umask the build ran under.
  const mode_t mode = S_ISDIR(st.st_mode) || (st.st_mode & 0111) != 0 ? 0755 : 0644;
  PackEntry e{name, {}, mode, st.st_mtime, S_ISDIR(st.st_mode)};
  if (!e.directory) {
    auto data = readFile(p);
    if (!data) return data.error();
    e.data = std::move(*data);
  }
  entries.push_back(std::move(e));
  return {};
}

bool isElf(const std::string& data) {
  // The literal is in two parts because E is a hex digit too: written together, the escape would
  // read on as \x7fE.
  return data.size() >= 4 && data.compare(0, 4,
                                          "\x7f"
                                          "ELF") == 0;
}

// The program without its debug information, as the Debian package ships it.
Result<std::string> stripped(const std::string& data, const std::string& strip,
                             const fs::path& tmpDir) {
  // A program that is no ELF file, such as a script, is passed through unchanged, since strip
  // cannot handle it.
  if (!isElf(data)) return data;
  const fs::path in = tmpDir / ".brevakt-release.unstripped",
                 out = tmpDir / ".brevakt-release.stripped";
  if (auto w = brevakt::common::writeFileAtomically(in, data); !w) return w.error();
  const auto r = brevakt::common::runProgram(
      strip, {"--strip-unneeded", "-o", out.string(), in.string()},
      brevakt::common::Capture::OutputAndError, std::chrono::minutes(5));
  // The stripped file is read into memory here, before both working files are removed below, on
  // success and failure alike.
  Result<std::string> result =
      r.ok() ? readFile(out)
             : Fail("strip (" + strip + ") failed: " + (r.absent ? "not found" : r.error()) + " " +
                    r.output);
  std::error_code ec;
  fs::remove(in, ec);
  fs::remove(out, ec);
  return result;
}

int fail(const std::string& text) {
  std::cerr << "brevakt-release: " << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path from, out = ".";
  std::string version, name = "update.tar.gz", keyFile, genkey, strip = brevakt::build::kStrip;
  if (strip.empty()) strip = "/usr/bin/strip";
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the argument after the current option and moves i onto it, so the loop does not read
    // it again as an option. For an option that comes last it throws, and the handler in the same
    // round turns that into exit status 1.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
      return args[++i];
    };
    try {
      if (a == "--help" || a == "-h") {
        fmt::print("{}", fmt::format(fmt::runtime(kUsage), strip));
        return 0;
      } else if (a == "--from") {
        from = value();
      } else if (a == "--out") {
        out = value();
      } else if (a == "--version") {
        version = value();
      } else if (a == "--name") {
        name = value();
      } else if (a == "--sign") {
        keyFile = value();
      } else if (a == "--strip") {
        strip = value();
      } else if (a == "--genkey") {
        genkey = value();
      } else {
        return fail("unknown argument " + a + " (see --help)");
      }
    } catch (const std::invalid_argument& e) {
      return fail(e.what());
    }
  }

  // Key making stands alone: it ends the program before any of the package options is used.
  if (!genkey.empty()) {
    const auto keys = generateKeyPair();
    if (!keys.ok()) return fail(keys.error().message);
    // Both "k.pem" and "k" give "k.pub.pem".
    const fs::path pub = genkey.ends_with(".pem") ? genkey.substr(0, genkey.size() - 4) + ".pub.pem"
                                                  : genkey + ".pub.pem";
    if (auto e = brevakt::common::writeFileAtomically(genkey, keys->privatePem); !e) {
      return fail(e.error().message);
    }
    fs::permissions(genkey, fs::perms::owner_read | fs::perms::owner_write);
    if (auto e = brevakt::common::writeFileAtomically(pub, keys->publicPem); !e) {
      return fail(e.error().message);
    }
    fmt::print("private key {}\npublic key {}\n", genkey, pub.string());
    return 0;
  }

  if (from.empty()) {
    const auto self = getExecutableRealPath();
    if (!self.ok()) return fail(self.error().message);
    from = fs::path(*self).parent_path();
  }
  // The version a target installs is the one its program reports: a package that says
  // otherwise would be installed again at every start.
  const auto probed = probeVersion(from / "brevakt");
  // The question goes to the copy in the bin directory, before stripping, so the program has to be
  // able to run on this machine.
  if (!probed.ok()) {
    return fail("cannot ask the program its version: " + probed.error().message);
  }
  if (!isVersionName(*probed)) {
    return fail("the program reports \"" + *probed + "\", which is no version number");
  }
  // --version is a check and not an override: with 1.4.0 given and 1.5.0 reported, the run stops
  // before anything is written.
  if (!version.empty() && version != *probed) {
    return fail("the program reports version " + *probed + ", not " + version);
  }
  version = *probed;

  std::vector<PackEntry> entries;
  // "brevakt" must stay first in this list, because the stripping below works on entries.front().
  // All three files are required; a missing one ends the run.
  for (const char* file : {"brevakt", "active.en.toml", "active.zh_CN.toml"}) {
    if (auto added = addFile(entries, from, file); !added) return fail(added.error().message);
  }
  std::error_code dirErr;
  // The directory has to exist at this point because stripped() keeps its working files there.
  fs::create_directories(out, dirErr);
  auto program = stripped(entries.front().data, strip, out);
  if (!program) return fail(program.error().message);
  entries.front().data = std::move(*program);
  if (fs::is_directory(from / "resources")) {
    std::vector<std::string> names;
    // The iterator gives the contents in no set order and leaves out "resources" itself, so the
    // names are collected and sorted, and the folder is added by hand ahead of them.
    for (const auto& e : fs::recursive_directory_iterator(from / "resources")) {
      names.push_back(e.path().lexically_relative(from).string());
    }
    std::sort(names.begin(), names.end());  // a directory before what it holds
    if (auto added = addFile(entries, from, "resources"); !added) {
      return fail(added.error().message);
    }
    for (const auto& n : names) {
      if (auto added = addFile(entries, from, n); !added) return fail(added.error().message);
    }
  }

  const auto package = makeTarGz(entries);
  if (!package.ok()) return fail(package.error().message);
  const std::string checksum = checksumFor(*package);
  std::string signature;
  // Signing comes before the first output file is written, so with an unreadable or unusable key
  // no package is written.
  if (!keyFile.empty()) {
    const auto key = readFile(keyFile);
    if (!key) return fail(key.error().message);
    // The signature reaches the package only through its checksum, so any change to the package
    // needs a new checksum and a new signature.
    const auto sig = sign(offerText(version, checksum), *key);
    if (!sig.ok()) return fail(sig.error().message);
    signature = *sig;
  }

  const fs::path base = out / name;
  // The package before the files that announce it, so that no server offers a half-written one.
  std::vector<std::pair<fs::path, std::string>> files{{base, *package},
                                                      {base.string() + ".checksum", checksum}};
  if (!signature.empty()) files.emplace_back(base.string() + ".sig", signature);
  // The version text goes last: with --sign the order is package, .checksum, .sig, .version. If a
  // write fails on the way, the loop stops and the new version text has not been put in place.
  files.emplace_back(base.string() + ".version", version);
  for (const auto& [path, content] : files) {
    if (auto e = brevakt::common::writeFileAtomically(path, content); !e) {
      return fail(e.error().message);
    }
  }
  fmt::print("{} ({} files, {} bytes) version {}\nchecksum {}\n", base.string(), entries.size(),
             package->size(), version, checksum);
  if (!signature.empty()) fmt::print("signed with {}\n", keyFile);
  return 0;
}
