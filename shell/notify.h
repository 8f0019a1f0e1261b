#pragma once

// Desktop notifications through the freedesktop notification service on the session bus.

#include "router/commands.h"

#include <glib.h>

#include <string>

namespace notify {

/// The name of the program's executable file: the icon name of every notification.
std::string executable_name();

/// The arguments of org.freedesktop.Notifications.Notify for one notice (floating):
/// application "Pellora", no replaced id, the icon name, summary and body, no actions, no
/// hints, the server's default time-out.
GVariant* notify_arguments(const commands::notification::Notice& notice, const std::string& icon);

/// Hands the notice to the service without waiting; a missing bus or service is ignored.
void deliver(const commands::notification::Notice& notice);

}
