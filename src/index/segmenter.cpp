#include "index/segmenter.h"

#include "common/runtime.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

extern "C" {
extern const unsigned char zentho_segmenter_blob[];
extern const unsigned char zentho_segmenter_blob_end[];
}

namespace zentho::index {

namespace {

constexpr double kMinFloat = -3.14e100;
constexpr char32_t kHanFirst = 0x4E00;
constexpr char32_t kHanLast = 0x9FD5;
constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

bool is_han(char32_t c) { return c >= kHanFirst && c <= kHanLast; }
bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// The characters of the blocks that go through the word graph.
bool is_block_char(char32_t c) {
  return is_han(c) || is_ascii_alnum(c) || c == '+' || c == '#' || c == '&' || c == '.' ||
         c == '_' || c == '%' || c == '-';
}

// Decodes UTF-8; every byte that does not start a valid sequence is one character (U+FFFD).
// `offsets` gets the byte offset of each character plus the end.
void decode_utf8(std::string_view s, std::u32string& out, std::vector<std::uint32_t>& offsets) {
  out.clear();
  offsets.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    offsets.push_back(static_cast<std::uint32_t>(i));
    unsigned char b = p[i];
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xF4) {
      std::size_t need = b < 0xE0 ? 1 : (b < 0xF0 ? 2 : 3);
      char32_t v = b & (0x3F >> need);
      bool good = i + need < n;
      for (std::size_t k = 1; k <= need && good; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) good = false;
        else v = (v << 6) | (p[i + k] & 0x3F);
      }
      if (good) {
        bool bad = (need == 2 && v < 0x800) || (need == 3 && (v < 0x10000 || v > 0x10FFFF)) ||
                   (v >= 0xD800 && v <= 0xDFFF);
        if (!bad) {
          cp = v;
          len = need + 1;
        }
      }
    }
    out.push_back(cp);
    i += len;
  }
  offsets.push_back(static_cast<std::uint32_t>(n));
}

std::uint64_t mix(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// Edges of the prefix trie while it is built, in one open-addressing table of 64-bit words:
// the low 42 bits are the key (parent node << 21 | code point), the next 21 bits the child
// node.
class EdgeTable {
 public:
  static constexpr unsigned kIdBits = 21;
  static constexpr std::uint32_t kMaxNodes = (1u << kIdBits) - 1;
  static constexpr std::uint64_t kEmpty = ~0ULL;
  static constexpr std::uint64_t kKeyMask = (1ULL << 42) - 1;

  static std::uint64_t key_of(std::uint32_t node, char32_t c) {
    return (static_cast<std::uint64_t>(node) << 21) | static_cast<std::uint64_t>(c & 0x1FFFFF);
  }
  static std::uint64_t key_part(std::uint64_t w) { return w & kKeyMask; }
  static std::uint32_t parent_part(std::uint64_t w) { return static_cast<std::uint32_t>((w >> 21) & kMaxNodes); }
  static char32_t char_part(std::uint64_t w) { return static_cast<char32_t>(w & 0x1FFFFF); }
  static std::uint32_t child_part(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 42); }

  // A table for `edges` edges at a load of at most about 0.6.
  void reset(std::size_t edges) {
    std::size_t size = edges + edges * 2 / 3 + 1;
    slots_.assign(size, kEmpty);
    slots_.shrink_to_fit();
    used_ = 0;
  }

  // The child under `key`, or `fresh` entered as a new one (then `added` is set).
  std::uint32_t find_or_add(std::uint64_t key, std::uint32_t fresh, bool& added) {
    std::size_t h = slot_of(key);
    while (true) {
      std::uint64_t w = slots_[h];
      if (w == kEmpty) {
        slots_[h] = key | (static_cast<std::uint64_t>(fresh) << 42);
        ++used_;
        added = true;
        return fresh;
      }
      if (key_part(w) == key) {
        added = false;
        return child_part(w);
      }
      if (++h == slots_.size()) h = 0;
    }
  }

  bool full() const { return used_ * 5 >= slots_.size() * 3; }
  std::size_t used() const { return used_; }
  const std::vector<std::uint64_t>& slots() const { return slots_; }

 private:
  std::size_t slot_of(std::uint64_t key) const {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(mix(key)) * slots_.size()) >> 64);
  }
  std::vector<std::uint64_t> slots_;
  std::size_t used_ = 0;
};

}  // namespace

struct Segmenter::Impl {
  // Prefix trie, its nodes numbered breadth first (node 0 is the root), so the children of a
  // node are the consecutive nodes first[node] .. first[node + 1] - 1, ascending by the code
  // of the character on their edge, label[child]. A code is the character itself in the Basic
  // Multilingual Plane; a character beyond it (never a surrogate) is 0xD800 plus its index in
  // `wide`. A word node has its frequency's class (the dictionary has a few thousand distinct
  // frequencies), a bare prefix class 0. The class sits in the bits of first[node] above the
  // node numbers when it fits there, else in freq_class.
  std::vector<std::uint32_t> first;
  unsigned node_bits = 32;
  std::uint32_t node_mask = ~0u;
  std::vector<char16_t> label;
  std::vector<char32_t> wide;  // ascending
  std::vector<std::uint16_t> freq_class;  // empty when the classes are in `first`
  std::vector<double> class_log_freq;  // [class]; class 0 unused
  // The root's children for the Han characters, by code point (kNoNode where none).
  std::vector<std::uint32_t> root_han;
  double log_total = 0;
  std::size_t words = 0;
  // HMM, states B M E S.
  std::array<double, 4> start{};
  std::array<std::array<double, 4>, 4> trans{};
  std::vector<double> emit;  // [state * span + (c - kHanFirst)]

  static constexpr std::size_t kMaxWide = 0x800;
  static bool surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

  // The code of `c` on an edge, or -1 when no edge can carry it.
  int code_of(char32_t c) const {
    if (c <= 0xFFFF) return surrogate(c) ? -1 : static_cast<int>(c);
    auto it = std::lower_bound(wide.begin(), wide.end(), c);
    return it != wide.end() && *it == c ? static_cast<int>(0xD800 + (it - wide.begin())) : -1;
  }

  std::uint32_t child(std::uint32_t node, char32_t c) const {
    if (node == 0 && is_han(c)) return root_han[c - kHanFirst];
    const int code = code_of(c);
    if (code < 0) return kNoNode;
    const char16_t k = static_cast<char16_t>(code);
    const char16_t* begin = label.data() + (first[node] & node_mask);
    const char16_t* end = label.data() + (first[node + 1] & node_mask);
    if (end - begin <= 8) {
      for (const char16_t* p = begin; p < end; ++p)
        if (*p >= k) return *p == k ? static_cast<std::uint32_t>(p - label.data()) : kNoNode;
      return kNoNode;
    }
    const char16_t* p = std::lower_bound(begin, end, k);
    return p != end && *p == k ? static_cast<std::uint32_t>(p - label.data()) : kNoNode;
  }
  std::uint32_t class_of(std::uint32_t node) const {
    return freq_class.empty() ? first[node] >> node_bits : freq_class[node];
  }
  bool is_word_node(std::uint32_t node) const { return class_of(node) != 0; }
  double log_freq(std::uint32_t node) const { return class_log_freq[class_of(node)]; }

  // Node of a whole fragment, or kNoNode.
  std::uint32_t find(const char32_t* s, std::size_t n) const {
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < n && node != kNoNode; ++i) node = child(node, s[i]);
    return node;
  }

  double emit_p(int state, char32_t c) const {
    return emit[static_cast<std::size_t>(state) * (kHanLast - kHanFirst + 1) + (c - kHanFirst)];
  }

  void hmm_cut(const char32_t* s, std::uint32_t base, std::uint32_t n,
               std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) const;
  void finalseg_cut(const char32_t* s, std::uint32_t base, std::uint32_t n,
                    std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) const;
  void cut_block(const char32_t* s, std::uint32_t base, std::uint32_t n,
                 std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) const;
};

Segmenter::Segmenter() : impl_(std::make_unique<Impl>()) {}
Segmenter::~Segmenter() = default;

std::size_t Segmenter::word_count() const { return impl_->words; }

std::unique_ptr<Segmenter> Segmenter::from_payload(std::string_view payload, std::size_t dict_len) {
  std::unique_ptr<Segmenter> seg(new Segmenter());
  Impl& m = *seg->impl_;
  std::string_view dict = payload.substr(0, dict_len);
  std::string_view model = payload.substr(dict_len);

  // The trie is built with temporary node numbers in a table that grows, then renumbered
  // breadth first into the sorted child ranges.
  std::size_t lines = std::count(dict.begin(), dict.end(), '\n');
  EdgeTable build;
  build.reset(std::max<std::size_t>(lines * 2, 16));
  std::vector<std::uint64_t> freq(1, 0);
  auto add_child = [&](std::uint32_t node, char32_t c) {
    if (build.full()) {
      EdgeTable bigger;
      bigger.reset(build.slots().size() * 2);
      bool added = false;
      for (std::uint64_t w : build.slots())
        if (w != EdgeTable::kEmpty) bigger.find_or_add(EdgeTable::key_part(w), EdgeTable::child_part(w), added);
      build = std::move(bigger);
    }
    bool added = false;
    auto id = build.find_or_add(EdgeTable::key_of(node, c), static_cast<std::uint32_t>(freq.size()), added);
    if (added) {
      if (freq.size() >= EdgeTable::kMaxNodes) throw std::runtime_error("segmenter dictionary too large");
      freq.push_back(0);
    }
    return id;
  };

  std::u32string chars;
  std::vector<std::uint32_t> offs;
  double total = 0;
  std::size_t pos = 0;
  while (pos < dict.size()) {
    std::size_t eol = dict.find('\n', pos);
    if (eol == std::string_view::npos) eol = dict.size();
    std::string_view line = dict.substr(pos, eol - pos);
    pos = eol + 1;
    // The line is "word freq [tag]".
    std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos || sp == 0) continue;
    std::string_view w = line.substr(0, sp);
    std::string_view rest = line.substr(sp + 1);
    std::size_t sp2 = rest.find(' ');
    std::string_view fr = rest.substr(0, sp2);
    std::uint64_t f = 0;
    for (char c : fr) {
      if (c < '0' || c > '9') break;
      f = f * 10 + static_cast<unsigned>(c - '0');
    }
    decode_utf8(w, chars, offs);
    std::uint32_t node = 0;
    for (char32_t c : chars) node = add_child(node, c);
    if (freq[node] == 0 && f > 0) ++m.words;
    freq[node] = f;  // a later line of the same word holds
    total += static_cast<double>(f);
  }

  // The frequencies' classes, ascending.
  std::vector<std::uint64_t> distinct;
  for (std::uint64_t f : freq)
    if (f > 0) distinct.push_back(f);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  if (distinct.size() >= std::numeric_limits<std::uint16_t>::max())
    throw std::runtime_error("segmenter dictionary too large");
  m.class_log_freq.assign(1, 0.0);
  for (std::uint64_t f : distinct) m.class_log_freq.push_back(std::log(static_cast<double>(f)));

  // Edges grouped by parent, each group ascending by character; then breadth first.
  const std::size_t nodes = freq.size();
  struct Edge {
    std::uint32_t parent;
    char32_t c;
    std::uint32_t child;
  };
  std::vector<Edge> all;
  all.reserve(build.used());
  for (std::uint64_t w : build.slots())
    if (w != EdgeTable::kEmpty) all.push_back({EdgeTable::parent_part(w), EdgeTable::char_part(w), EdgeTable::child_part(w)});
  build = EdgeTable();
  for (const Edge& e : all)
    if (e.c > 0xFFFF) m.wide.push_back(e.c);
  std::sort(m.wide.begin(), m.wide.end());
  m.wide.erase(std::unique(m.wide.begin(), m.wide.end()), m.wide.end());
  if (m.wide.size() > Impl::kMaxWide) throw std::runtime_error("segmenter dictionary too large");
  for (Edge& e : all) e.c = static_cast<char32_t>(m.code_of(e.c));  // decoding gives no surrogates
  std::sort(all.begin(), all.end(),
            [](const Edge& a, const Edge& b) { return a.parent != b.parent ? a.parent < b.parent : a.c < b.c; });
  std::vector<std::uint32_t> group(nodes + 1, 0);
  for (const Edge& e : all) ++group[e.parent + 1];
  for (std::size_t i = 0; i < nodes; ++i) group[i + 1] += group[i];
  std::vector<std::uint32_t> order;  // temporary node numbers, breadth first
  order.reserve(nodes);
  order.push_back(0);
  m.first.assign(nodes + 1, 0);
  m.label.assign(nodes, 0);
  std::vector<std::uint16_t> classes(nodes, 0);
  for (std::size_t v = 0; v < order.size(); ++v) {
    const std::uint32_t old = order[v];
    m.first[v] = static_cast<std::uint32_t>(order.size());
    if (freq[old] > 0)
      classes[v] = static_cast<std::uint16_t>(
          std::lower_bound(distinct.begin(), distinct.end(), freq[old]) - distinct.begin() + 1);
    for (std::uint32_t k = group[old]; k < group[old + 1]; ++k) {
      m.label[order.size()] = static_cast<char16_t>(all[k].c);
      order.push_back(all[k].child);
    }
  }
  m.first[nodes] = static_cast<std::uint32_t>(nodes);
  const auto bits = static_cast<unsigned>(std::bit_width(nodes));  // first[] holds 0 .. nodes
  if (bits < 32 && distinct.size() < (std::size_t{1} << (32 - bits))) {
    m.node_bits = bits;
    m.node_mask = (1u << bits) - 1;
    for (std::size_t v = 0; v < nodes; ++v) m.first[v] |= static_cast<std::uint32_t>(classes[v]) << bits;
  } else {
    m.freq_class = std::move(classes);
  }
  m.root_han.assign(kHanLast - kHanFirst + 1, kNoNode);
  for (std::uint32_t k = m.first[0] & m.node_mask; k < (m.first[1] & m.node_mask); ++k)
    if (is_han(m.label[k])) m.root_han[m.label[k] - kHanFirst] = k;  // Han codes are the characters
  m.log_total = std::log(total);

  const std::size_t span = kHanLast - kHanFirst + 1;
  m.emit.assign(span * 4, kMinFloat);
  for (auto& row : m.trans) row.fill(kMinFloat);
  m.start.fill(kMinFloat);
  auto state_of = [](char c) {
    switch (c) {
      case 'B': return 0;
      case 'M': return 1;
      case 'E': return 2;
      default: return 3;
    }
  };
  pos = 0;
  std::string buf;
  while (pos < model.size()) {
    std::size_t eol = model.find('\n', pos);
    if (eol == std::string_view::npos) eol = model.size();
    buf.assign(model.substr(pos, eol - pos));
    pos = eol + 1;
    if (buf.rfind("start ", 0) == 0 && buf.size() > 8) {
      m.start[state_of(buf[6])] = std::strtod(buf.c_str() + 8, nullptr);
    } else if (buf.rfind("trans ", 0) == 0 && buf.size() > 10) {
      m.trans[state_of(buf[6])][state_of(buf[8])] = std::strtod(buf.c_str() + 10, nullptr);
    } else if (buf.rfind("emit ", 0) == 0 && buf.size() > 7) {
      int st = state_of(buf[5]);
      char* end = nullptr;
      unsigned long cp = std::strtoul(buf.c_str() + 7, &end, 10);
      double v = std::strtod(end, nullptr);
      if (cp >= kHanFirst && cp <= kHanLast) m.emit[st * span + (cp - kHanFirst)] = v;
    }
  }
  return seg;
}

std::unique_ptr<Segmenter> Segmenter::load_builtin() {
  const unsigned char* blob = zentho_segmenter_blob;
  std::size_t size = static_cast<std::size_t>(zentho_segmenter_blob_end - zentho_segmenter_blob);
  if (size < 24 || std::memcmp(blob, "ZSEG1\0\0\0", 8) != 0) throw std::runtime_error("segmenter data damaged");
  std::uint64_t raw_len = 0, dict_len = 0;
  for (int i = 7; i >= 0; --i) raw_len = (raw_len << 8) | blob[8 + i];
  for (int i = 7; i >= 0; --i) dict_len = (dict_len << 8) | blob[16 + i];
  if (raw_len > (64u << 20) || dict_len > raw_len) throw std::runtime_error("segmenter data damaged");
  std::string payload(raw_len, '\0');
  uLongf out_len = static_cast<uLongf>(raw_len);
  int rc = uncompress(reinterpret_cast<Bytef*>(payload.data()), &out_len, blob + 24,
                      static_cast<uLong>(size - 24));
  if (rc != Z_OK || out_len != raw_len) throw std::runtime_error("segmenter data damaged");
  // The compressed dictionary is read once per process.
  release_image_pages(blob, size);
  return from_payload(payload, dict_len);
}

bool Segmenter::is_word(const char32_t* chars, std::size_t n) const {
  std::uint32_t node = impl_->find(chars, n);
  return node != kNoNode && impl_->is_word_node(node);
}

// Viterbi over B M E S for one run of Han characters.
void Segmenter::Impl::hmm_cut(const char32_t* s, std::uint32_t base, std::uint32_t n,
                              std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) const {
  // Previous states per state, as the model defines them.
  static constexpr int prev[4][2] = {{2, 3}, {1, 0}, {0, 1}, {3, 2}};  // B:ES M:MB E:BM S:SE
  static constexpr char name[4] = {'B', 'M', 'E', 'S'};
  std::vector<std::array<double, 4>> v(n);
  std::vector<std::array<std::uint8_t, 4>> back(n);
  for (int y = 0; y < 4; ++y) v[0][y] = start[y] + emit_p(y, s[0]);
  for (std::uint32_t t = 1; t < n; ++t) {
    for (int y = 0; y < 4; ++y) {
      double em = emit_p(y, s[t]);
      double best = 0;
      int best_state = -1;
      for (int y0 : prev[y]) {
        double p = v[t - 1][y0] + trans[y0][y] + em;
        // Ties go to the greater state letter.
        if (best_state < 0 || p > best || (p == best && name[y0] > name[best_state])) {
          best = p;
          best_state = y0;
        }
      }
      v[t][y] = best;
      back[t][y] = static_cast<std::uint8_t>(best_state);
    }
  }
  int state = v[n - 1][3] >= v[n - 1][2] ? 3 : 2;  // max over E, S; a tie gives S
  std::vector<std::uint8_t> path(n);
  for (std::uint32_t t = n; t-- > 0;) {
    path[t] = static_cast<std::uint8_t>(state);
    if (t > 0) state = back[t][state];
  }
  std::uint32_t begin = 0, next = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    switch (path[i]) {
      case 0: begin = i; break;
      case 2:
        out.emplace_back(base + begin, base + i + 1);
        next = i + 1;
        break;
      case 3:
        out.emplace_back(base + i, base + i + 1);
        next = i + 1;
        break;
      default: break;
    }
  }
  if (next < n) out.emplace_back(base + next, base + n);
}

// The unknown-word step: Han runs through the model; other runs split into
// alphanumeric words (with one decimal part and a percent sign) and what lies between.
void Segmenter::Impl::finalseg_cut(const char32_t* s, std::uint32_t base, std::uint32_t n,
                                   std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) const {
  std::uint32_t i = 0;
  while (i < n) {
    if (is_han(s[i])) {
      std::uint32_t j = i;
      while (j < n && is_han(s[j])) ++j;
      hmm_cut(s + i, base + i, j - i, out);
      i = j;
      continue;
    }
    std::uint32_t j = i;
    while (j < n && !is_han(s[j])) ++j;
    // [i, j) is a non-Han block.
    std::uint32_t k = i, gap = i;
    while (k < j) {
      if (is_ascii_alnum(s[k])) {
        std::uint32_t e = k;
        while (e < j && is_ascii_alnum(s[e])) ++e;
        if (e + 1 < j && s[e] == '.' && s[e + 1] >= '0' && s[e + 1] <= '9') {
          e += 1;
          while (e < j && s[e] >= '0' && s[e] <= '9') ++e;
        }
        if (e < j && s[e] == '%') ++e;
        if (gap < k) out.emplace_back(base + gap, base + k);
        out.emplace_back(base + k, base + e);
        k = e;
        gap = e;
      } else {
        ++k;
      }
    }
    if (gap < j) out.emplace_back(base + gap, base + j);
    i = j;
  }
}

// One block of word-graph characters: the most probable route through the dictionary
// words; runs of single characters that are not one dictionary word go through the model.
void Segmenter::Impl::cut_block(const char32_t* s, std::uint32_t base, std::uint32_t n,
                                std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) const {
  // Word graph: for each start, the ends of the dictionary words there (or itself).
  std::vector<std::uint32_t> dag_off(n + 1);
  std::vector<std::uint32_t> dag_end;
  std::vector<double> dag_lf;
  dag_end.reserve(n * 2);
  dag_lf.reserve(n * 2);
  for (std::uint32_t k = 0; k < n; ++k) {
    dag_off[k] = static_cast<std::uint32_t>(dag_end.size());
    std::uint32_t node = child(0, s[k]);
    std::uint32_t i = k;
    while (node != kNoNode) {
      if (is_word_node(node)) {
        dag_end.push_back(i);
        dag_lf.push_back(log_freq(node));
      }
      ++i;
      if (i >= n) break;
      node = child(node, s[i]);
    }
    if (dag_end.size() == dag_off[k]) {
      dag_end.push_back(k);
      dag_lf.push_back(0.0);  // log(1)
    }
  }
  dag_off[n] = static_cast<std::uint32_t>(dag_end.size());

  std::vector<double> rp(n + 1);
  std::vector<std::uint32_t> rx(n + 1);
  rp[n] = 0;
  rx[n] = 0;
  for (std::uint32_t idx = n; idx-- > 0;) {
    double best = 0;
    std::uint32_t bx = 0;
    bool have = false;
    for (std::uint32_t d = dag_off[idx]; d < dag_off[idx + 1]; ++d) {
      std::uint32_t x = dag_end[d];
      double p = dag_lf[d] - log_total + rp[x + 1];
      // Ends come ascending; a tie goes to the longer word.
      if (!have || p >= best) {
        best = p;
        bx = x;
        have = true;
      }
    }
    rp[idx] = best;
    rx[idx] = bx;
  }

  std::uint32_t buf_start = 0, buf_len = 0;
  auto flush = [&] {
    if (buf_len == 0) return;
    if (buf_len == 1) {
      out.emplace_back(base + buf_start, base + buf_start + 1);
    } else {
      std::uint32_t node = find(s + buf_start, buf_len);
      if (node == kNoNode || !is_word_node(node)) {
        finalseg_cut(s + buf_start, base + buf_start, buf_len, out);
      } else {
        for (std::uint32_t i = 0; i < buf_len; ++i)
          out.emplace_back(base + buf_start + i, base + buf_start + i + 1);
      }
    }
    buf_len = 0;
  };
  std::uint32_t x = 0;
  while (x < n) {
    std::uint32_t y = rx[x] + 1;
    if (y - x == 1) {
      if (buf_len == 0) buf_start = x;
      ++buf_len;
    } else {
      flush();
      out.emplace_back(base + x, base + y);
    }
    x = y;
  }
  flush();
}

void Segmenter::cut(const std::u32string& text,
                    std::vector<std::pair<std::uint32_t, std::uint32_t>>& words) const {
  words.clear();
  const auto n = static_cast<std::uint32_t>(text.size());
  std::uint32_t i = 0;
  while (i < n) {
    if (is_block_char(text[i])) {
      std::uint32_t j = i;
      while (j < n && is_block_char(text[j])) ++j;
      impl_->cut_block(text.data() + i, i, j - i, words);
      i = j;
    } else if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') {
      words.emplace_back(i, i + 2);
      i += 2;
    } else {
      // Every other character is a word of its own, white space included.
      words.emplace_back(i, i + 1);
      ++i;
    }
  }
}

std::vector<SegmentToken> Segmenter::search_tokens(std::string_view utf8) const {
  std::vector<SegmentToken> tokens;
  if (utf8.empty()) return tokens;
  std::u32string chars;
  std::vector<std::uint32_t> offs;
  decode_utf8(utf8, chars, offs);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> words;
  cut(chars, words);
  tokens.reserve(words.size() * 2);
  auto push = [&](std::uint32_t a, std::uint32_t b) {
    tokens.push_back(SegmentToken{std::string(utf8.substr(offs[a], offs[b] - offs[a])), a, b, offs[a], offs[b]});
  };
  for (auto [a, b] : words) {
    std::uint32_t width = b - a;
    if (width > 2) {
      for (std::uint32_t i = 0; i + 1 < width; ++i)
        if (is_word(chars.data() + a + i, 2)) push(a + i, a + i + 2);
    }
    if (width > 3) {
      for (std::uint32_t i = 0; i + 2 < width; ++i)
        if (is_word(chars.data() + a + i, 3)) push(a + i, a + i + 3);
    }
    push(a, b);
  }
  std::stable_sort(tokens.begin(), tokens.end(),
                   [](const SegmentToken& x, const SegmentToken& y) { return x.start < y.start; });
  return tokens;
}

namespace {
std::once_flag g_once;
std::unique_ptr<Segmenter> g_segmenter;
std::atomic<bool> g_ready{false};
}  // namespace

const Segmenter& shared_segmenter() {
  std::call_once(g_once, [] {
    g_segmenter = Segmenter::load_builtin();
    g_ready.store(true, std::memory_order_release);
  });
  return *g_segmenter;
}

bool shared_segmenter_ready() { return g_ready.load(std::memory_order_acquire); }

void warm_up_segmenter(unsigned delay_ms) {
  std::thread([delay_ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    try {
      (void)shared_segmenter();
    } catch (...) {
      // A damaged build shows itself at the first tokenization instead.
    }
    // The decompressed dictionary text and the build's tables are freed by now.
    release_free_memory();
  }).detach();
}

}  // namespace zentho::index
