#pragma once
// A value made straight into the member it initialises: `InPlace{[&] { return make(); }}`
// given where a T is copy-initialised (an aggregate's field in `emplace_back(...)`, say) runs
// `make` into that field. Passing a made T instead materialises a temporary and moves it in,
// which for a short std::string is an out-of-line move and a copy call per field.
namespace zentho {

template <class Make>
struct InPlace {
  Make make;
  // The conversion's result initialises the target itself (no temporary, no move).
  operator decltype(make())() const { return make(); }
};
template <class Make>
InPlace(Make) -> InPlace<Make>;

}  // namespace zentho
