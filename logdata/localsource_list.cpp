// The in-process source's processors ("QP", "IP", "TP"): one per channel
// prefix of the log, then the logger status channels ("logst", prefix "LS")
// unless the log holds them itself.
#include "logdata/localsource.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logdata/localsource_internal.h"
#include "logdata/logformat.h"

using namespace localsource_detail;

namespace {

// Both prefix bytes are kept as they are, so a one-letter prefix keeps its second byte, even a
// NUL, and two blocks share a processor only when both bytes match.
std::string BlockPrefix(const LogBlockDescriptor& d) { return std::string(d.prefix, 2); }

}  // namespace

// Counts the distinct prefixes of blocks whose first channel is not zero, plus one for the "logst"
// entry when the log has no "LS" block. For example, blocks "AA", "AA", "DB" and no "LS" block
// give "3".
void CLocalLogSource::ReplyProcessorCount(std::string* out) {
  const Slot& s = slots_[ListSlot()];
  std::vector<std::string> seen;
  for (int b = 0; b < s.header.blockCount && b < kLogMaxBlocks; ++b) {
    if (s.header.blocks[b].firstChannel == 0) continue;
    std::string p = BlockPrefix(s.header.blocks[b]);
    if (std::find(seen.begin(), seen.end(), p) == seen.end()) seen.push_back(p);
  }
  *out = Fmt("%d", static_cast<int>(seen.size()) + (HasLsBlock() ? 0 : 1));
}

void CLocalLogSource::ReplyProcessors(const char* args, bool tp, std::string* out) {
  const Slot& s = slots_[ListSlot()];
  struct Proc {
    std::string prefix, description;
    int highest;
    char type;
  };
  std::vector<Proc> procs;
  // Blocks that share a prefix merge into one processor. Its highest channel is the largest last
  // channel among them, while its description and its 'D' or 'A' type come from the first such
  // block.
  for (int b = 0; s.store && b < s.header.blockCount && b < kLogMaxBlocks; ++b) {
    const LogBlockDescriptor& d = s.header.blocks[b];
    if (d.firstChannel == 0) continue;
    std::string p = BlockPrefix(d);
    auto it = std::find_if(procs.begin(), procs.end(), [&](const Proc& x) { return x.prefix == p; });
    if (it != procs.end()) {
      it->highest = std::max<int>(it->highest, d.lastChannel);
      continue;
    }
    std::string desc(d.sourceName, strnlen(d.sourceName, sizeof d.sourceName));
    if (desc.empty()) desc = Fmt("%1.2s CHANNELS", d.prefix);
    procs.push_back({p, desc, d.lastChannel, d.valueKind == kLogKindDigital ? 'D' : 'A'});
  }
  // Names follow the processor's place: 0 to 25 give USERAA to USERAZ, 26 to 51 give USERBA onward
  // (27 gives USERBB), and 52 onward use USERC.
  auto name = [](size_t k) {
    char n[8];
    if (k < 26)
      snprintf(n, sizeof n, "USERA%c", static_cast<char>('A' + k));
    else if (k < 52)
      snprintf(n, sizeof n, "USERB%c", static_cast<char>('A' + k - 26));
    else
      snprintf(n, sizeof n, "USERC%c", static_cast<char>('A' + k - 52));
    return std::string(n);
  };
  auto entry = [&](size_t k) {
    // A "TP" entry is the same fixed text for every processor.
    if (tp) return std::string("1,1,;");
    const Proc& p = procs[k];
    return Fmt("%s,%s,%1.2s:%d,0,%c;", name(k).c_str(), p.description.c_str(), p.prefix.c_str(), p.highest, p.type);
  };
  const std::string logst = tp ? "1,1,;" : "logst,LOGGER STATUS CHANNELS,LS:56,0,A;";
  bool ls = HasLsBlock();
  // The reply starts with "0,", and its first character becomes '1' once any entry is added.
  SetReply(out, "0,");
  std::string a = args ? args : "";
  if (a.compare(0, 2, "*,") == 0) {
    // "*," and n: the first n entries.
    long n = strtol(a.c_str() + 2, nullptr, 10);
    size_t listed = 0;
    // "*,3" with two processors and no "LS" block lists both processors, then logst.
    for (size_t k = 0; k < procs.size() && static_cast<long>(listed) < n; ++k, ++listed) *out += entry(k);
    if (!ls && static_cast<long>(listed) < n) {
      *out += logst;
      ++listed;
    }
    if (listed) (*out)[0] = '1';
    return;
  }
  if (!a.empty() && std::all_of(a.begin(), a.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)); })) {
    // A number k: the k-th entry.
    long k = strtol(a.c_str(), nullptr, 10);
    // The number is one-based, and one past the last processor means logst when the log has no
    // "LS" block. "0" or a number out of range leaves the reply at "0,".
    if (k >= 1 && static_cast<size_t>(k) <= procs.size())
      *out += entry(static_cast<size_t>(k - 1));
    else if (!ls && static_cast<size_t>(k) == procs.size() + 1)
      *out += logst;
    // More than the two starting characters means that an entry was added.
    if (out->size() > 2) (*out)[0] = '1';
    return;
  }
  // Any other argument is a processor name, matched without case; logst is tried last.
  for (size_t k = 0; k < procs.size(); ++k) {
    if (strcasecmp(name(k).c_str(), a.c_str()) == 0) {
      *out += entry(k);
      (*out)[0] = '1';
      return;
    }
  }
  if (!ls && strcasecmp(a.c_str(), "logst") == 0) {
    *out += logst;
    (*out)[0] = '1';
  }
}
