/*
 * Keeps the one opener of the process in a function-local static, which starts empty and is
 * replaced by each set.
 */
#include "tools/defrag/DefragAnalyzeProgressIntf.h"

#include <utility>

namespace nimbrel {

namespace {
TAnalyzeProgressOpener& Opener() {
  static TAnalyzeProgressOpener opener;
  return opener;
}
}  // namespace

const TAnalyzeProgressOpener& AnalyzeProgressOpener() { return Opener(); }

void SetAnalyzeProgressOpener(TAnalyzeProgressOpener opener) { Opener() = std::move(opener); }

}  // namespace nimbrel
