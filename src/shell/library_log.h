// Records of the GLib-based libraries (GTK, WebKitGTK, libsecret, libnotify) go through the
// program's redactor, log filter and line form, under targets named after their log domains.
#pragma once

#include <string_view>

namespace tarnwell::shell {

// The target of records without a domain of their own.
inline constexpr std::string_view kGlibTarget = "glib";

// Installs the GLib structured log writer; once per process (later calls do nothing). Call it
// before the libraries start, since GLib takes one writer for the life of the process.
void route_library_logs();

}  // namespace tarnwell::shell
