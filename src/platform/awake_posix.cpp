// Keeping Linux awake: a "sleep" inhibitor lock of logind, asked for over the
// system D-Bus with GIO. logind hands back a descriptor; the lock lasts until
// it is closed.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

#include "base/handle.h"
#include "platform/awake.h"

namespace ambrel {

namespace {

const char* const kLogind = "org.freedesktop.login1";
// How long logind may take to answer.
constexpr int kCallLimitMs = 5000;

// GLib objects and strings, released on every way out.
template <typename T>
using Owned = Handle<T, g_object_unref>;
using OwnedText = Handle<gchar, g_free>;
using OwnedVariant = Handle<GVariant, g_variant_unref>;

// Takes err's message and frees it.
std::string taken(GError* err) {
  Handle<GError, g_error_free> owned(err);
  return owned ? owned->message : "no reason given";
}

// Names the errors that mean the bus has no logind to ask.
bool noSuchService(const GError* err) {
  return g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// Asks logind for the lock; its descriptor, or why there is none.
Result<int> inhibitSleep() {
  GError* err = nullptr;
  // A connection of its own: the shared one would end the whole process
  // if the bus went away.
  OwnedText address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err));
  if (!address) return Error("no system bus to ask logind: " + taken(err));
  Owned<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err));
  address.reset();
  if (!bus) return Error("no system bus to ask logind: " + taken(err));

  GUnixFDList* fds = nullptr;
  OwnedVariant reply(g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep", "Ambrel", "Feeds are live", "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &fds, nullptr, &err));
  Owned<GUnixFDList> owned(fds);
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (!reply) {
    if (noSuchService(err)) {
      (void)taken(err);
      return Error("the system bus offers no logind (org.freedesktop.login1)");
    }
    return Error("logind refused a sleep inhibitor: " + taken(err));
  }
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  reply.reset();
  if (!fds) return Error("logind sent no descriptor for the sleep inhibitor");
  const int fd = g_unix_fd_list_get(fds, index, &err);  // a duplicate, close-on-exec
  if (fd < 0) return Error("logind's sleep inhibitor: " + taken(err));
  return fd;
}

class LogindRequest : public StayAwake {
 public:
  ~LogindRequest() override { close(); }

 protected:
  Error hold() override {
    Result<int> fd = inhibitSleep();
    if (!fd.ok()) return fd.error();
    fd_ = fd.value();
    return Error();
  }

  void release() override {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;  // the lock's descriptor while held
};

}  // namespace

std::unique_ptr<StayAwake> StayAwake::NewStayAwake() {
  return std::make_unique<LogindRequest>();
}

}  // namespace ambrel
