#pragma once

// Whether the web view should composite its frames through GL.

#include <string>

namespace shell {

/// Where the kernel puts the device nodes of GPUs.
inline constexpr const char* gpu_device_dir = "/dev/dri";

/// Whether `dir` holds a GPU render node ("renderD128" and on); false when it holds none or
/// cannot be read. Without one, GL is Mesa's rasteriser on the CPU.
bool has_render_node(const std::string& dir);

}
