/*
 * Composes request texts whose fields are joined by "||||". Each caller-supplied field is checked
 * for '|' and NUL before joining, and a text longer than the capacity is refused; a refused
 * request carries an error and an empty text. TemplateHeader and IdentificationHeader build
 * headers without these checks.
 */
#include "serverlink/requests.h"

#include <initializer_list>

namespace serverlink {
namespace {

// Joins the parts when every field is valid and the result fits `capacity`.
RequestText Compose(std::initializer_list<std::string_view> fields, std::initializer_list<std::string_view> parts,
                    size_t capacity) {
  RequestText out;
  for (auto f : fields)
    if (!IsValidField(f)) {
      out.error = RequestError::BadField;
      return out;
    }
  for (auto p : parts) out.text.append(p);
  // The length is checked only after joining, since the fixed parts count toward it too.
  if (out.text.size() > capacity) {
    out.error = RequestError::TooLong;
    out.text.clear();
  }
  return out;
}

}  // namespace

bool IsValidField(std::string_view field) {
  return field.find('|') == std::string_view::npos && field.find('\0') == std::string_view::npos;
}

RequestText CheckIdRequest(std::string_view id, size_t capacity) {
  // An id of "42" gives "VI||||42".
  return Compose({id}, {"VI||||", id}, capacity);
}

RequestText EnrolRequest(char operation, std::string_view id, std::string_view prefix, int leftFinger,
                         int rightFinger, size_t capacity) {
  const std::string op(1, operation), l = std::to_string(leftFinger), r = std::to_string(rightFinger);
  // Only 'E' and 'U' are accepted; the finger numbers are not checked, as their decimal text
  // cannot hold '|'.
  if (operation != 'E' && operation != 'U') return RequestText{RequestError::BadField, {}};
  // 'E', id "7", prefix "p" and fingers 1 and 2 give "E||||7||||pL.jpg<>1||||pR.jpg<>2".
  return Compose({id, prefix}, {op, "||||", id, "||||", prefix, "L.jpg<>", l, "||||", prefix, "R.jpg<>", r},
                 capacity);
}

RequestText IdentifyRequest(std::string_view prefix, size_t capacity) {
  return Compose({prefix}, {"I||||", prefix, "L.jpg<>2<>3<>500||||", prefix, "R.jpg<>2<>3<>500"}, capacity);
}

RequestText VerifyRequest(std::string_view id, std::string_view prefix, size_t capacity) {
  return Compose({id, prefix},
                 {"V||||", id, "||||", prefix, "L.jpg<>2<>3<>500||||", prefix, "R.jpg<>2<>3<>500"}, capacity);
}

RequestText DeleteRequest(std::string_view id, size_t capacity) { return Compose({id}, {"D||||", id}, capacity); }

RequestText ChangeRequest(std::string_view oldId, std::string_view newId, size_t capacity) {
  return Compose({oldId, newId}, {"C||||", oldId, "||||", newId}, capacity);
}

// A fixed text, returned without a capacity check.
RequestText CacheRequest() { return RequestText{RequestError::None, "CACHE||||CACHE"}; }

RequestText LocalIdentifyRequest(std::string_view location, size_t capacity) {
  return Compose({location}, {"I||||", location, "L.jpg<>2<>3<>500||||blank"}, capacity);
}

std::string TemplateHeader(char side, uint32_t size, int32_t count, bool withCount) {
  std::string h(1, side);
  h += "||||" + std::to_string(size);
  // 'L', size 300 and count 5 give "L||||300||||5||||1", or "L||||300||||1" without the count.
  if (withCount) h += "||||" + std::to_string(count);
  return h + "||||1";
}

std::string IdentificationHeader(uint32_t size, int32_t count, std::string_view location, bool withCount) {
  std::string h = "A||||" + std::to_string(size);
  if (withCount) h += "||||" + std::to_string(count);
  h += "||||";
  // The location is appended without a field check.
  h.append(location);
  return h;
}

}  // namespace serverlink
