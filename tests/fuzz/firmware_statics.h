// The firmware keeps its state in file-local statics that only a new process starts afresh. The
// fuzz target links the firmware libraries' writable statics (and the host kit's) into one
// section (firmware_statics.ld); these calls copy that section away once and put it back, so
// every input starts from the state a fresh process would have.
#pragma once

#include <cstddef>

namespace h7fuzz {

// Takes the copy: call once, before any firmware has run. Later calls keep the first copy.
void save_firmware_statics();
// Puts every byte of the section back as it was saved; no Host may exist meanwhile.
void restore_firmware_statics();
// Size of the section, in bytes.
size_t firmware_statics_size();

}  // namespace h7fuzz
