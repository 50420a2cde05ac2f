// Which other programs have a device open: the reason a line's replies go missing when another
// reader takes them (a terminal program, a second tool run by root past the exclusive mode).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace h7load {

// The other processes that hold `device` open, each as "NAME (pid N)". A process that also
// holds the master of `device` (a pseudo-terminal) serves the line and is left out. Processes
// whose descriptors this one may not see are left out too: the list may be short, never wrong.
std::vector<std::string> other_holders(const std::filesystem::path& device);

}  // namespace h7load
