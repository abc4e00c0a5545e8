// q7-host accounts|groups|sessions: inspect and change the local accounts, local groups and
// interactive sessions of the simulated machine (the account store of the host root).
// Passwords come from --password or, with --password-stdin, from one line of standard input
// (read without echo on a terminal); they are never printed.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/bytes.h"
#include "platform/accounts.h"
#include "tools/q7-host/command.h"

namespace q7::host_tool {
namespace {

namespace host = q7::platform;

// Ends a command by exception, so callbacks need no error path of their own. CLI11 prints nothing
// for a RuntimeError and only carries its exit code, which is why the message is written first.
[[noreturn]] void Fail(const Error& err) {
  std::fprintf(stderr, "q7-host: %s\n", err.Message().c_str());
  throw CLI::RuntimeError(1);
}

// Takes the result by value and moves the content out, so a caller holding a named Result has to
// pass it with std::move or pay for a copy.
template <class T>
T Check(Result<T> r) {
  if (!r) Fail(r.error());
  return std::move(*r);
}
// Overload for calls that yield no value; both forms leave through Fail, so code after a Check
// runs only on success.
inline void Check(const Status& st) {
  if (!st) Fail(st.error());
}

// Names appear in table order, for example "ACCOUNTDISABLE|NORMAL_ACCOUNT". Bits outside the table
// are left out, so "show" prints the raw hexadecimal value next to this text.
std::string FlagNames(std::uint32_t flags) {
  struct Name {
    std::uint32_t bit;
    const char* text;
  };
  static constexpr Name kNames[] = {
      {host::kUfScript, "SCRIPT"},
      {host::kUfAccountDisable, "ACCOUNTDISABLE"},
      {host::kUfPasswdCantChange, "PASSWD_CANT_CHANGE"},
      {host::kUfNormalAccount, "NORMAL_ACCOUNT"},
      {host::kUfDontExpirePasswd, "DONT_EXPIRE_PASSWD"},
  };
  std::string out;
  for (const auto& n : kNames) {
    if (flags & n.bit) out += (out.empty() ? "" : "|") + std::string(n.text);
  }
  return out;
}

// The separator goes in only once there is text before it: {"a", "b"} with "," gives "a,b", while
// {"", "b"} gives just "b".
std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : std::string(sep)) + item;
  return out;
}

// The password options shared by "add" and "passwd".
struct PasswordSource {
  std::string text;
  bool from_stdin = false;

  // CLI11 keeps references to both fields and writes to them while parsing, so the object must
  // stay at its address until the command has run. Callers hold it in a shared_ptr that their
  // callback captures.
  void AddTo(CLI::App* cmd) {
    cmd->add_option("--password", text,
                    "The password (visible to other local users; prefer --password-stdin)");
    cmd->add_flag("--password-stdin", from_stdin,
                  "Read the password from one line of standard input");
  }
  // Standard input wins when both options are given, and with neither the result is an empty
  // string. The text is moved out, so call this once per run; the caller wipes what it receives. A
  // failed read ends the command here, before the account store is asked for anything.
  std::string Take() {
    if (!from_stdin) return std::move(text);
    return Check(host::ReadSecretLine(stdin));
  }
};

// Only declares the commands; the callbacks run later, once parsing has filled the options. By
// then this function has returned, so the option targets live in shared_ptrs captured by value.
// Several subcommands can share one name string because require_subcommand(1) lets exactly one of
// them run.
void AddAccountCommands(CLI::App& app) {
  auto* accounts = app.add_subcommand("accounts", "Local accounts");
  accounts->require_subcommand(1);

  accounts->add_subcommand("list", "List every local account: name, state, SID, full name")
      ->callback([] {
        std::uint32_t resume = 0;
        // Fetches page by page: the first call starts at 0, and as long as the status is
        // kErrorMoreData the next one continues from page.resume. Any other status ends the loop
        // after its names are printed. A failed lookup of one name stops the listing with exit
        // status 1, after the lines already written.
        for (;;) {
          auto page = Check(host::LocalAccounts().EnumUsers(0, resume, host::kMaxPreferredLength));
          for (const auto& name : page.names) {
            auto u = Check(host::LocalAccounts().GetUser(name));
            std::printf("%s\t%s\t%s\t%s\n", u.name.c_str(),
                        (u.flags & host::kUfAccountDisable) ? "disabled" : "enabled", u.sid.c_str(),
                        u.full_name.c_str());
          }
          if (page.status != host::kErrorMoreData) break;
          resume = page.resume;
        }
      });

  auto name = std::make_shared<std::string>();
  auto* show = accounts->add_subcommand("show", "Show one account and its groups");
  show->add_option("name", *name, "Account name")->required();
  show->callback([name] {
    auto u = Check(host::LocalAccounts().GetUser(*name));
    // Asked twice so the output can tell the groups that list the account itself from the larger
    // set that also counts membership through other groups.
    auto direct = Check(host::LocalAccounts().GetUserLocalGroups(*name, 0));
    auto all = Check(host::LocalAccounts().GetUserLocalGroups(*name, host::kLgIncludeIndirect));
    std::printf(
        "name: %s\nfull_name: %s\ncomment: %s\nsid: %s\nflags: 0x%x %s\nenabled: %s\n"
        "password: %s\ngroups: %s\nall_groups: %s\n",
        u.name.c_str(), u.full_name.c_str(), u.comment.c_str(), u.sid.c_str(), u.flags,
        FlagNames(u.flags).c_str(), (u.flags & host::kUfAccountDisable) ? "no" : "yes",
        u.has_password ? "set" : "none", Join(direct, ", ").c_str(), Join(all, ", ").c_str());
  });

  struct AddArgs {
    host::NewUser user;
    PasswordSource password;
    bool admin = false;
    bool disabled = false;
  };
  auto add_args = std::make_shared<AddArgs>();
  auto* add = accounts->add_subcommand(
      "add", "Create an account (it joins Users, or Administrators with --admin)");
  add->add_option("name", add_args->user.name, "Account name")->required();
  add->add_option("--full-name", add_args->user.full_name, "Full name");
  add->add_option("--comment", add_args->user.comment, "Comment");
  add->add_flag("--admin", add_args->admin, "Make it an administrator");
  add->add_flag("--disabled", add_args->disabled, "Create it disabled");
  add_args->password.AddTo(add);
  add->callback([add_args] {
    // Works on a copy, and adds the disable bit with |= so that the flags a NewUser starts with
    // are kept.
    host::NewUser user = add_args->user;
    user.priv = add_args->admin ? host::kUserPrivAdmin : host::kUserPrivUser;
    if (add_args->disabled) user.flags |= host::kUfAccountDisable;
    std::string password = add_args->password.Take();
    // The status is held back instead of being passed straight to Check, because Check throws on
    // failure and would skip the wipe of the password. Keep this order: call, SecureZero, Check.
    // The passwd and check-password commands follow it too.
    Status st = host::LocalAccounts().AddUser(user, password);
    SecureZero(password);
    Check(st);
  });

  auto* remove = accounts->add_subcommand("remove", "Delete an account");
  remove->add_option("name", *name, "Account name")->required();
  remove->callback([name] { Check(host::LocalAccounts().DeleteUser(*name)); });

  // Registers two commands from one body. Each callback captures its own copy of enable, so they
  // stay distinct after the loop ends.
  for (const bool enable : {true, false}) {
    auto* cmd = accounts->add_subcommand(enable ? "enable" : "disable",
                                         enable ? "Enable an account" : "Disable an account");
    cmd->add_option("name", *name, "Account name")->required();
    cmd->callback([name, enable] {
      // SetUserFlags receives the full set of flags, so the current ones are read first and a
      // single bit is changed. Disabling an account with NORMAL_ACCOUNT and DONT_EXPIRE_PASSWD
      // keeps both and adds ACCOUNTDISABLE; enabling an enabled account writes the same value
      // back.
      auto u = Check(host::LocalAccounts().GetUser(*name));
      const std::uint32_t flags =
          enable ? (u.flags & ~host::kUfAccountDisable) : (u.flags | host::kUfAccountDisable);
      Check(host::LocalAccounts().SetUserFlags(*name, flags));
    });
  }

  auto new_name = std::make_shared<std::string>();
  auto* rename = accounts->add_subcommand("rename", "Rename an account (its SID stays)");
  // Positional arguments are filled in the order they are declared, so the current name has to be
  // added before the new one.
  rename->add_option("name", *name, "Current name")->required();
  rename->add_option("new_name", *new_name, "New name")->required();
  rename->callback([name, new_name] { Check(host::LocalAccounts().RenameUser(*name, *new_name)); });

  auto passwd_src = std::make_shared<PasswordSource>();
  auto* passwd = accounts->add_subcommand("passwd", "Set an account's password");
  passwd->add_option("name", *name, "Account name")->required();
  passwd_src->AddTo(passwd);
  passwd->callback([name, passwd_src] {
    std::string password = passwd_src->Take();
    Status st = host::LocalAccounts().SetPassword(*name, password);
    SecureZero(password);
    Check(st);
  });

  auto check_src = std::make_shared<PasswordSource>();
  auto* check = accounts->add_subcommand("check-password",
                                         "Exit 0 when the password is the account's, 1 otherwise");
  check->add_option("name", *name, "Account name")->required();
  check_src->AddTo(check);
  check->callback([name, check_src] {
    std::string password = check_src->Take();
    // A failed check and a wrong password both exit with 1; only the message on standard error
    // tells them apart. The result stays unopened until the password is wiped.
    auto same = host::LocalAccounts().CheckPassword(*name, password);
    SecureZero(password);
    if (!Check(std::move(same))) {
      std::fprintf(stderr, "q7-host: wrong password\n");
      throw CLI::RuntimeError(1);
    }
  });
}

// Built like the account commands: one group and one member string serve all subcommands, since
// only one runs.
void AddGroupCommands(CLI::App& app) {
  auto* groups = app.add_subcommand("groups", "Local groups and their members");
  groups->require_subcommand(1);
  auto group = std::make_shared<std::string>();
  auto member = std::make_shared<std::string>();

  auto* list = groups->add_subcommand(
      "list", "List the groups (name, SID, members), or one group's members");
  list->add_option("group", *group, "Only this group's members, one a line");
  list->callback([group] {
    // The group argument is optional, and an empty string stands for "not given", which selects
    // the full listing below.
    if (!group->empty()) {
      // Check returns a temporary, and binding the loop to its members field directly keeps the
      // whole object alive until the loop ends. Putting a function that returns a reference in
      // between would lose that before C++23.
      for (const auto& m : Check(host::LocalAccounts().GetGroup(*group)).members) {
        std::printf("%s\n", m.c_str());
      }
      return;
    }
    for (const auto& g : Check(host::LocalAccounts().ListGroups())) {
      std::printf("%s\t%s\t%s\n", g.name.c_str(), g.sid.c_str(), Join(g.members, ",").c_str());
    }
  });

  auto* add =
      groups->add_subcommand("add", "Add a member (account, group or NT SERVICE\\name) to a group");
  add->add_option("group", *group, "Group name")->required();
  add->add_option("member", *member, "Member name, bare or DOMAIN\\name")->required();
  add->callback([group, member] { Check(host::LocalAccounts().AddGroupMember(*group, *member)); });

  auto* remove = groups->add_subcommand("remove", "Remove a member from a group");
  remove->add_option("group", *group, "Group name")->required();
  remove->add_option("member", *member, "Member name, bare or DOMAIN\\name")->required();
  remove->callback(
      [group, member] { Check(host::LocalAccounts().DeleteGroupMember(*group, *member)); });

  // Stays empty when --comment is left out, and is passed to AddGroup that way.
  auto comment = std::make_shared<std::string>();
  auto* create = groups->add_subcommand("create", "Create a local group");
  create->add_option("group", *group, "Group name")->required();
  create->add_option("--comment", *comment, "Comment");
  create->callback([group, comment] { Check(host::LocalAccounts().AddGroup(*group, *comment)); });

  auto* del = groups->add_subcommand("delete", "Delete a local group");
  del->add_option("group", *group, "Group name")->required();
  del->callback([group] { Check(host::LocalAccounts().DeleteGroup(*group)); });

  auto* rename = groups->add_subcommand(
      "rename", "Rename a group, e.g. to the administrators group's name in another language");
  rename->add_option("group", *group, "Current name")->required();
  // Borrows the member string for the new name; the callback below must read it in that role.
  rename->add_option("new_name", *member, "New name")->required();
  rename->callback([group, member] { Check(host::LocalAccounts().RenameGroup(*group, *member)); });
}

void AddSessionCommands(CLI::App& app) {
  auto* sessions = app.add_subcommand("sessions", "Interactive sessions");
  sessions->require_subcommand(1);

  sessions->add_subcommand("list", "List sessions: id, station, state, user")->callback([] {
    for (const auto& s : Check(host::LocalAccounts().EnumSessions())) {
      std::printf("%u\t%s\t%s\t%s\n", s.id, s.station.c_str(),
                  std::string(host::SessionStateName(s.state)).c_str(), s.user.c_str());
    }
  });

  // These initial values are the defaults: CLI11 leaves a field alone when its option is absent,
  // so a plain "start" uses Console and Active.
  struct StartArgs {
    std::string user;
    std::string station = "Console";
    std::string state = "Active";
  };
  auto start_args = std::make_shared<StartArgs>();
  auto* start = sessions->add_subcommand("start", "Sign an account on; prints the session id");
  start->add_option("user", start_args->user, "Account name")->required();
  start->add_option("--station", start_args->station, "Station name (Console, RDP-Tcp#0, ...)");
  start->add_option("--state", start_args->state, "Active, Disconnected, Idle, ...");
  start->callback([start_args] {
    // Parsed before StartSession is called, so an unknown state name ends the command without a
    // session having been started.
    const auto state = Check(host::ParseSessionState(start_args->state));
    const auto id =
        Check(host::LocalAccounts().StartSession(start_args->user, start_args->station, state));
    // The id is the only thing this callback prints to standard output, so a script can capture it
    // and hand it to "sessions end".
    std::printf("%u\n", id);
  });

  // The numeric type makes CLI11 reject text that is not a number during parsing, before the
  // callback can run.
  auto id = std::make_shared<std::uint32_t>(0);
  auto* end = sessions->add_subcommand("end", "Sign a session off");
  end->add_option("id", *id, "Session id")->required();
  end->callback([id] { Check(host::LocalAccounts().LogoffSession(*id)); });
}

}  // namespace

// Each line defines a static Registrar whose constructor adds the function to Families() during
// start-up. Within one source file these run from top to bottom, so the families are added as
// accounts, groups, sessions.
Q7_HOST_COMMANDS(AddAccountCommands);
Q7_HOST_COMMANDS(AddGroupCommands);
Q7_HOST_COMMANDS(AddSessionCommands);

}  // namespace q7::host_tool
