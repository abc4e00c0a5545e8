// The host: one object that owns every facility of the machine the agent runs on, grouped by
// area. Each area is a small interface of its own (declared in its header), so a host can be
// composed from parts and a test can replace one area and forward the rest:
//   accounts and sessions ......... Accounts        platform/accounts.h
//   files and shared files ........ Files           platform/files.h
//   registry ...................... Registry        platform/registry.h
//   hardware and system facts ..... Facts           platform/facts.h
//   the service pipe .............. Pipes           platform/pipe.h
//   starting programs ............. Processes       platform/process.h
//   service control ............... ServiceControl  platform/service_control.h
//   certificate store ............. CertStore       platform/certstore.h
//   file encryption ............... FileEncryption  platform/efs.h
//   clock (now and sleep) ......... Clock           platform/clock.h
// A Host owns its areas for its whole lifetime; the references it hands out stay valid until it
// is destroyed. Every area is safe from any thread unless its header says otherwise.
//
// The process's host is chosen once at start: the process entry (main, each tool) makes one
// and passes it to Host::SetDefault before any other thread starts; it outlives every user.
// Code that has no host of its own (the free functions of each area's header, which forward
// to the default) reads it with Host::Default(). Reading the default before one was chosen is
// a programming error: the process stops with a message naming it.
#pragma once

namespace q7::platform {

class Accounts;
class Files;
class Registry;
class Facts;
class Pipes;
class Processes;
class ServiceControl;
class CertStore;
class FileEncryption;
class Clock;

class Host {
 public:
  virtual ~Host() = default;

  virtual Accounts& accounts() = 0;
  virtual Files& files() = 0;
  virtual Registry& registry() = 0;
  virtual Facts& facts() = 0;
  virtual Pipes& pipes() = 0;
  virtual Processes& processes() = 0;
  virtual ServiceControl& service_control() = 0;
  virtual CertStore& certificates() = 0;
  virtual FileEncryption& encryption() = 0;
  virtual Clock& clock() = 0;

  // The host chosen at start. Aborts when none was chosen.
  static Host& Default();
  // Chooses the process's host (nullptr: none). Called by the process entry before any other
  // thread starts; tests swap it through platform/testing/default_host.h. The host must stay
  // alive while it is the default. Gives the previous one.
  static Host* SetDefault(Host* host);
};

// Forwards every area to another host; a wrapper derives from it and overrides only the areas
// it changes (see platform/testing/ for the write-fault host).
class ForwardingHost : public Host {
 public:
  explicit ForwardingHost(Host& target) : t_(target) {}
  Accounts& accounts() override { return t_.accounts(); }
  Files& files() override { return t_.files(); }
  Registry& registry() override { return t_.registry(); }
  Facts& facts() override { return t_.facts(); }
  Pipes& pipes() override { return t_.pipes(); }
  Processes& processes() override { return t_.processes(); }
  ServiceControl& service_control() override { return t_.service_control(); }
  CertStore& certificates() override { return t_.certificates(); }
  FileEncryption& encryption() override { return t_.encryption(); }
  Clock& clock() override { return t_.clock(); }

 protected:
  Host& target() { return t_; }

 private:
  Host& t_;
};

}  // namespace q7::platform
