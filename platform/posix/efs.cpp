#include "platform/efs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "lib/base/base64.h"
#include "platform/accounts.h"
#include "platform/host.h"
#include "platform/logon.h"
#include "platform/posix/posix_host.h"
#include "platform/shared_file.h"
#include "platform/sys_error.h"

namespace q7::platform {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sidecar layout:
// {"folders": [{"path", "dev", "ino", "gen", "btime"}],
//  "files":   [{"path", "dev", "ino", "gen", "btime",
//               "users": [{"sid", "cert" (Base64 DER), "display"}]}]}
// An entry applies only while the path still names the same inode: the same number, and the
// same incarnation of it, since a file system hands a deleted file's number to the next file
// made. "gen" is the inode's generation number and "btime" its birth time in nanoseconds,
// each recorded where the file system tells it; an entry without them (written before they
// were recorded) is matched by number alone.

struct FileId {
  std::string path;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::optional<std::uint64_t> gen;    // inode generation, where the file system keeps one
  std::optional<std::uint64_t> btime;  // birth time in nanoseconds, where it keeps one
  bool dir = false;
};

// The generation and birth time of the open file `fd`, where its file system has them.
void AddIncarnation(int fd, FileId& id) {
  unsigned int gen = 0;  // the kernel fills an int-sized value
  if (::ioctl(fd, FS_IOC_GETVERSION, &gen) == 0) id.gen = gen;
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0 &&
      sx.stx_btime.tv_sec >= 0) {
    id.btime =
        static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1'000'000'000u + sx.stx_btime.tv_nsec;
  }
}

Result<FileId> Identify(const fs::path& p) {
  struct stat sb {};
  if (::stat(p.c_str(), &sb) != 0) return LastSystemError(p.string());
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec).lexically_normal();
  if (ec) return SystemError(ec.value(), p.string());
  FileId id{abs.string(),
            static_cast<std::uint64_t>(sb.st_dev),
            static_cast<std::uint64_t>(sb.st_ino),
            std::nullopt,
            std::nullopt,
            S_ISDIR(sb.st_mode)};
  // Opened only to ask about the inode (never read); one that cannot be opened, or that was
  // replaced between the two calls, is identified by its number alone.
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat again {};
    if (::fstat(fd, &again) == 0 && again.st_dev == sb.st_dev && again.st_ino == sb.st_ino) {
      AddIncarnation(fd, id);
    }
    ::close(fd);
  }
  return id;
}

// The members of a new entry that name `id`.
json IdMembers(const FileId& id) {
  json j{{"path", id.path}, {"dev", id.dev}, {"ino", id.ino}};
  if (id.gen) j["gen"] = *id.gen;
  if (id.btime) j["btime"] = *id.btime;
  return j;
}

bool Matches(const json& entry, const FileId& id) {
  if (entry.value("path", "") != id.path || entry.value("dev", 0ull) != id.dev ||
      entry.value("ino", 0ull) != id.ino) {
    return false;
  }
  // Another incarnation of the same inode number is another file.
  auto same = [&](const char* name, const std::optional<std::uint64_t>& now) {
    auto it = entry.find(name);
    return it == entry.end() || !now || it->get<std::uint64_t>() == *now;
  };
  return same("gen", id.gen) && same("btime", id.btime);
}

// True when every member the layer reads has the type it reads it as: "path", "sid", "cert"
// and "display" texts, "dev", "ino", "gen" and "btime" non-negative integers, "users" a list
// of objects.
// Members may be missing (they read as empty); anything else is a damaged sidecar.
bool TypedAs(const json& entry, std::initializer_list<const char*> texts, bool with_ids) {
  if (!entry.is_object()) return false;
  for (const char* name : texts) {
    if (auto it = entry.find(name); it != entry.end() && !it->is_string()) return false;
  }
  if (with_ids) {
    for (const char* name : {"dev", "ino", "gen", "btime"}) {
      if (auto it = entry.find(name); it != entry.end() && !it->is_number_unsigned()) return false;
    }
  }
  return true;
}

bool WellTyped(const json& j) {
  if (!j.is_object()) return false;
  const auto folders = j.find("folders");
  const auto files = j.find("files");
  if (folders != j.end()) {
    if (!folders->is_array()) return false;
    for (const auto& f : *folders) {
      if (!TypedAs(f, {"path"}, true)) return false;
    }
  }
  if (files != j.end()) {
    if (!files->is_array()) return false;
    for (const auto& f : *files) {
      if (!TypedAs(f, {"path"}, true)) return false;
      const auto users = f.find("users");
      if (users == f.end()) continue;
      if (!users->is_array()) return false;
      for (const auto& u : *users) {
        if (!TypedAs(u, {"sid", "cert", "display"}, false)) return false;
      }
    }
  }
  return true;
}

Result<json> ParseSidecar(const fs::path& sidecar, const std::optional<std::string>& text) {
  if (!text || text->empty()) return json{{"folders", json::array()}, {"files", json::array()}};
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !WellTyped(j)) {
    return Error(fmt::format("{}: corrupt file-encryption sidecar", sidecar.string()),
                 kErrorInvalidData);
  }
  if (!j.contains("folders")) j["folders"] = json::array();
  if (!j.contains("files")) j["files"] = json::array();
  for (auto& f : j["files"]) {
    if (!f.contains("users")) f["users"] = json::array();
  }
  return j;
}

Result<json> ReadSidecar(const fs::path& sidecar) {
  std::error_code ec;
  if (!fs::exists(sidecar.parent_path(), ec)) return ParseSidecar(sidecar, std::nullopt);
  auto text = posix::ReadSharedFile(sidecar);
  if (!text) return text.error();
  return ParseSidecar(sidecar, *text);
}

// Read-modify-write of the sidecar; `change` edits the document in place.
Status UpdateSidecar(const fs::path& sidecar, const std::function<Status(json&)>& change) {
  std::error_code ec;
  fs::create_directories(sidecar.parent_path(), ec);
  if (ec) return SystemError(ec.value(), "create " + sidecar.parent_path().string());
  return posix::UpdateSharedFile(
      sidecar, [&](const std::optional<std::string>& cur) -> Result<std::string> {
        auto j = ParseSidecar(sidecar, cur);
        if (!j) return j.error();
        if (auto st = change(*j); !st) return st.error();
        try {
          return j->dump(1);
        } catch (const json::exception& e) {  // a path that is not UTF-8
          return Error(fmt::format("efs sidecar: {}", e.what()), kErrorInvalidData);
        }
      });
}

json* FindFile(json& doc, const FileId& id) {
  for (auto& f : doc["files"]) {
    if (Matches(f, id)) return &f;
  }
  return nullptr;
}

bool FolderEncrypted(const json& doc, const FileId& id) {
  for (const auto& f : doc["folders"]) {
    if (Matches(f, id)) return true;
  }
  return false;
}

bool OnList(const json& file, std::string_view sid) {
  for (const auto& u : file["users"]) {
    if (u.value("sid", "") == sid) return true;
  }
  return false;
}

Error AccessDenied() { return Error("Access is denied.", kErrorAccessDenied); }
Error NotEncrypted() {
  return Error("The specified file is not encrypted.", kErrorFileNotEncrypted);
}

// The file-encryption certificate of `who`: the first "TrustedPeople" certificate with the
// account's name and the file-encryption usage, else the account's personal one (made once).
Result<Bytes> CertificateOf(CertStore& store, const fs::path& personal_dir, const Identity& who) {
  auto certs = store.EnumCertificatesInStore(kStoreTrustedPeople);
  if (!certs) return certs.error();
  for (const auto& c : *certs) {
    auto info = ParseCertificate(c.encoded);
    if (!info || info->subject_cn != who.name) continue;
    for (const auto& usage : info->key_usages) {
      if (usage == EfsKeyUsageOid()) return c.encoded;
    }
  }
  const fs::path personal = personal_dir / (who.sid + ".der");
  std::error_code ec;
  fs::create_directories(personal_dir, ec);
  if (ec) return SystemError(ec.value(), "create " + personal_dir.string());
  auto existing = posix::ReadSharedFile(personal);
  if (!existing) return existing.error();
  if (*existing) return Bytes((*existing)->begin(), (*existing)->end());
  auto made = CreateFileEncryptionCertificate(who.name);
  if (!made) return made.error();
  std::string_view data(reinterpret_cast<const char*>(made->data()), made->size());
  if (auto st = posix::WriteFileAtomic(personal, data, 0600); !st) return st.error();
  return made;
}

Result<Bytes> Thumbprint(std::string_view cert_b64) {
  auto der = Base64Decode(cert_b64);
  if (!der) return Error("efs sidecar: invalid certificate encoding");
  auto info = ParseCertificate(*der);
  if (!info) return info.error();
  return info->thumbprint;
}

// The file-encryption area kept in one sidecar file.
class EfsSidecar final : public FileEncryption {
 public:
  EfsSidecar(fs::path sidecar, fs::path personal_dir, CertStore& certs)
      : sidecar_(std::move(sidecar)), personal_dir_(std::move(personal_dir)), certs_(certs) {}

  Status AddUsersToEncryptedFile(const fs::path& path,
                                 std::span<const EncryptionCertificate> users) override {
    auto id = Identify(path);
    if (!id) return id.error();
    const Identity caller = CurrentThreadIdentity();
    // Validate and name every certificate before taking the sidecar lock.
    std::vector<json> add;
    for (const auto& u : users) {
      auto info = ParseCertificate(u.cert.encoded);
      if (!info)
        return Error(fmt::format("invalid certificate ({})", info.error()), kErrorInvalidParameter);
      auto name = LookupAccountSid(u.user_sid);
      add.push_back(json{{"sid", u.user_sid},
                         {"cert", Base64Encode(u.cert.encoded)},
                         {"display", name ? *name : std::string()}});
    }
    return UpdateSidecar(sidecar_, [&](json& doc) -> Status {
      json* file = FindFile(doc, *id);
      if (file == nullptr) return NotEncrypted();
      if (!OnList(*file, caller.sid)) return AccessDenied();
      for (auto& a : add) {
        bool present = false;
        for (const auto& u : (*file)["users"]) {
          present = present || (u.value("sid", "") == a.value("sid", "") &&
                                u.value("cert", "") == a.value("cert", ""));
        }
        if (!present) (*file)["users"].push_back(std::move(a));
      }
      return {};
    });
  }

  Status RemoveUsersFromEncryptedFile(const fs::path& path,
                                      std::span<const EncryptionCertificateHash> hashes) override {
    auto id = Identify(path);
    if (!id) return id.error();
    const Identity caller = CurrentThreadIdentity();
    return UpdateSidecar(sidecar_, [&](json& doc) -> Status {
      json* file = FindFile(doc, *id);
      if (file == nullptr) return NotEncrypted();
      if (!OnList(*file, caller.sid)) return AccessDenied();
      json kept = json::array();
      for (const auto& u : (*file)["users"]) {
        auto thumb = Thumbprint(u.value("cert", ""));
        bool drop = false;
        for (const auto& h : hashes) {
          drop = drop || (thumb && *thumb == h.hash &&
                          (h.user_sid.empty() || h.user_sid == u.value("sid", "")));
        }
        if (!drop) kept.push_back(u);
      }
      (*file)["users"] = std::move(kept);
      return {};
    });
  }

  Result<std::vector<EncryptionCertificateHash>> QueryUsersOnEncryptedFile(
      const fs::path& path) override {
    auto id = Identify(path);
    if (!id) return id.error();
    auto doc = ReadSidecar(sidecar_);
    if (!doc) return doc.error();
    json* file = FindFile(*doc, *id);
    if (file == nullptr) return NotEncrypted();
    std::vector<EncryptionCertificateHash> out;
    for (const auto& u : (*file)["users"]) {
      auto thumb = Thumbprint(u.value("cert", ""));
      if (!thumb) return thumb.error();
      out.push_back(
          EncryptionCertificateHash{u.value("sid", ""), std::move(*thumb), u.value("display", "")});
    }
    return out;
  }

  Result<std::uint32_t> GetFileAttributes(const fs::path& path) override {
    auto id = Identify(path);
    if (!id) return id.error();
    auto doc = ReadSidecar(sidecar_);
    if (!doc) return doc.error();
    std::uint32_t attrs = id->dir ? kFileAttributeDirectory : kFileAttributeNormal;
    bool encrypted = id->dir ? FolderEncrypted(*doc, *id) : FindFile(*doc, *id) != nullptr;
    if (encrypted) attrs |= kFileAttributeEncrypted;
    return attrs;
  }

  Status SetFolderEncrypted(const fs::path& folder, bool encrypted) override {
    auto id = Identify(folder);
    if (!id) return id.error();
    if (!id->dir) return Error("The directory name is invalid.", kErrorDirectory);
    return UpdateSidecar(sidecar_, [&](json& doc) -> Status {
      json kept = json::array();
      for (const auto& f : doc["folders"]) {
        // Drop this folder and any entry whose path no longer names the recorded folder.
        if (f.value("path", "") != id->path) kept.push_back(f);
      }
      if (encrypted) kept.push_back(IdMembers(*id));
      doc["folders"] = std::move(kept);
      return {};
    });
  }

  Status CreateFileAsCaller(const fs::path& path) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return LastSystemError("create " + path.string());
    ::close(fd);
    auto fail = [&](const Error& err) -> Status {
      ::unlink(path.c_str());  // no half-made file is left behind
      return err;
    };
    auto id = Identify(path);
    if (!id) return fail(id.error());
    auto parent = Identify(path.has_parent_path() ? path.parent_path() : fs::path("."));
    if (!parent) return fail(parent.error());
    auto doc = ReadSidecar(sidecar_);
    if (!doc) return fail(doc.error());
    if (!FolderEncrypted(*doc, *parent)) return {};
    const Identity caller = CurrentThreadIdentity();
    auto cert = CertificateOf(certs_, personal_dir_, caller);
    if (!cert) return fail(cert.error());
    Status st = UpdateSidecar(sidecar_, [&](json& d) -> Status {
      json kept = json::array();
      for (const auto& f : d["files"]) {
        if (f.value("path", "") != id->path) kept.push_back(f);  // a stale entry of an older file
      }
      json entry = IdMembers(*id);
      entry["users"] = json::array(
          {json{{"sid", caller.sid}, {"cert", Base64Encode(*cert)}, {"display", caller.name}}});
      kept.push_back(std::move(entry));
      d["files"] = std::move(kept);
      return {};
    });
    if (!st) return fail(st.error());
    return {};
  }

  Status CheckFileAccess(const fs::path& path) override {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) return {};  // nothing to guard yet
    auto id = Identify(path);
    if (!id) return id.error();
    auto doc = ReadSidecar(sidecar_);
    if (!doc) return doc.error();
    json* file = FindFile(*doc, *id);
    if (file == nullptr) return {};
    if (!OnList(*file, CurrentThreadIdentity().sid)) return AccessDenied();
    return {};
  }

 private:
  const fs::path sidecar_;
  const fs::path personal_dir_;  // certificates made for identities that had none
  CertStore& certs_;
};

}  // namespace

namespace posix {

std::unique_ptr<FileEncryption> NewEfsSidecar(fs::path sidecar, CertStore& certs) {
  fs::path personal = sidecar.parent_path() / "Personal";
  return std::make_unique<EfsSidecar>(std::move(sidecar), std::move(personal), certs);
}

}  // namespace posix

Status AddUsersToEncryptedFile(const fs::path& path, std::span<const EncryptionCertificate> users) {
  return Host::Default().encryption().AddUsersToEncryptedFile(path, users);
}
Status RemoveUsersFromEncryptedFile(const fs::path& path,
                                    std::span<const EncryptionCertificateHash> hashes) {
  return Host::Default().encryption().RemoveUsersFromEncryptedFile(path, hashes);
}
Result<std::vector<EncryptionCertificateHash>> QueryUsersOnEncryptedFile(const fs::path& path) {
  return Host::Default().encryption().QueryUsersOnEncryptedFile(path);
}
Result<std::uint32_t> GetFileAttributes(const fs::path& path) {
  return Host::Default().encryption().GetFileAttributes(path);
}
Status SetFolderEncrypted(const fs::path& folder, bool encrypted) {
  return Host::Default().encryption().SetFolderEncrypted(folder, encrypted);
}
Status CreateFileAsCaller(const fs::path& path) {
  return Host::Default().encryption().CreateFileAsCaller(path);
}
Status CheckFileAccess(const fs::path& path) {
  return Host::Default().encryption().CheckFileAccess(path);
}

}  // namespace q7::platform
