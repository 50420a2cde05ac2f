#include "collecting_report.h"

namespace h7load::python {

void CollectingReport::start(Phase phase, uint64_t total) {
  phase_ = util::name_of(phase_names, phase);
  total_ = total;
  if (progress_) progress_(phase_, 0, total_);
}

void CollectingReport::update(uint64_t done) {
  if (progress_) progress_(phase_, done, total_);
}

void CollectingReport::finish() {
  if (progress_ && total_ != 0) progress_(phase_, total_, total_);
}

}  // namespace h7load::python
