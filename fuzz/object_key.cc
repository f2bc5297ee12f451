// Object keys: any text either passes as it is or is refused with one of
// the rule texts; a key that passes has no segment a path could escape by.
#include "backup/objects/object_key.h"

#include "fuzz/fuzz_support.h"

int qm::fuzz::object_key_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string text(fuzz::as_text(data, size));
  auto key = ObjectKey::parse(text);
  fuzz::expect(key.has_value() == !object_key::fault(text).has_value(), "parse and fault agree");
  if (!key) return 0;
  fuzz::expect(key->text() == text, "a key keeps its text unchanged");
  const std::string slashed = "/" + text + "/";
  fuzz::expect(slashed.find("/../") == std::string::npos &&
                   slashed.find("/./") == std::string::npos &&
                   slashed.find("//") == std::string::npos,
               "a key has no empty, current or parent segment");
  return 0;
}
