// A stand-in for the outside opening-code library with its five exports, built only for the
// tests. Codes by first move: C2.5 -> B10, P7+1 -> E01, anything else -> A00 (unknown).

#include <cstring>
#include <string>

namespace {
std::string g_last_text;
int g_init_calls = 0;
unsigned pack(const char* c) {
  return static_cast<unsigned char>(c[0]) | (static_cast<unsigned char>(c[1]) << 8) |
         (static_cast<unsigned char>(c[2]) << 16);
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* EccoVersion() { return "stub 1.0"; }
__attribute__((visibility("default"))) void EccoInitOpenVar(int) { ++g_init_calls; }
__attribute__((visibility("default"))) unsigned EccoIndex(const char* moves) {
  g_last_text = moves ? moves : "";
  if (std::strncmp(g_last_text.c_str(), "C2.5", 4) == 0) return pack("B10");
  if (std::strncmp(g_last_text.c_str(), "P7+1", 4) == 0) return pack("E01");
  if (std::strncmp(g_last_text.c_str(), "N2+3", 4) == 0) return pack("?#!");
  return pack("A00");
}
__attribute__((visibility("default"))) const char* EccoOpening(unsigned code) {
  if (code == pack("B10")) return "\xd6\xd0\xc5\xda";  // 中炮 in GBK
  if (code == pack("E01")) return "仙人指路";
  if (code == pack("?#!")) return "坏代码";
  if (code == pack("B20")) return "中炮对左三步虎";
  return nullptr;
}
#ifndef ECCO_STUB_NO_VARIATION
__attribute__((visibility("default"))) const char* EccoVariation(unsigned code) {
  if (code == pack("E01")) return "对卒底炮";
  if (code == pack("B20")) return "\xd7\xaa\xc1\xd0\xc5\xda";  // 转列炮 in GBK
  return nullptr;
}
#endif

// Test hooks.
__attribute__((visibility("default"))) const char* EccoStubLastText() { return g_last_text.c_str(); }
__attribute__((visibility("default"))) int EccoStubInitCalls() { return g_init_calls; }
}
