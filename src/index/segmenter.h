#pragma once
// Chinese word segmentation for the game index: the jieba method (prefix dictionary,
// directed word graph with the most probable route, hidden-Markov-model step for runs of
// unknown single characters) over the standard jieba dictionary compiled into the program,
// and the search-mode token list that the "jieba" tokenizer hands to the index.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zentho::index {

struct SegmentToken {
  std::string text;     // the word's bytes, copied from the input
  std::uint32_t start;  // character indices into the input
  std::uint32_t end;
  std::uint32_t byte_start;  // byte offsets into the input
  std::uint32_t byte_end;
};

class Segmenter {
 public:
  // Builds a segmenter from the compiled-in dictionary and model (the slow part: about a
  // hundred milliseconds of decompressing and loading).
  static std::unique_ptr<Segmenter> load_builtin();
  // From an explicit payload (dictionary text, then model lines); for tests and tools.
  static std::unique_ptr<Segmenter> from_payload(std::string_view payload, std::size_t dict_len);

  ~Segmenter();
  Segmenter(const Segmenter&) = delete;
  Segmenter& operator=(const Segmenter&) = delete;

  // Words of the accurate mode with the HMM step, as [start, end) character ranges of the
  // decoded text.
  void cut(const std::u32string& text, std::vector<std::pair<std::uint32_t, std::uint32_t>>& words) const;

  // Search mode: for every word the dictionary two- and three-character sub-words, then the
  // word, stable-sorted by start. Invalid UTF-8 bytes count as one character each.
  std::vector<SegmentToken> search_tokens(std::string_view utf8) const;

  // Whether the code points form a dictionary word (frequency above zero).
  bool is_word(const char32_t* chars, std::size_t n) const;

  std::size_t word_count() const;

 private:
  Segmenter();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The shared segmenter: built on first use (a caller at the same moment waits for that one
// build), then kept for the process.
const Segmenter& shared_segmenter();
// Whether the shared segmenter has been built yet.
bool shared_segmenter_ready();
// Starts the detached warm-up thread: it sleeps `delay_ms`, then builds the segmenter unless a
// first tokenization did it meanwhile.
void warm_up_segmenter(unsigned delay_ms = 3000);

}  // namespace zentho::index
