/*
 * Each element is written straight to the stream piece by piece, and the two shorter forms only
 * work out the value's length before handing over to WriteXmlElement.
 */
#include "shared/mail/mime/xml_element.h"

#include <cstring>

namespace vireloft {

int WriteXmlElement(CStream* stream, int nameLength, const char* name, int valueLength, const char* value,
                    int flags) {
  // The value is checked before the flags, so a measuring call answers 0 exactly where a writing
  // call would write nothing.
  if (valueLength <= 0 || value == nullptr || value[0] == '\0') return 0;
  if ((flags & kXmlElementMeasureOnly) == 0 && stream != nullptr) {
    stream->Write(1, "<");
    stream->Write(nameLength, name);
    stream->Write(1, ">");
    if ((flags & kXmlElementEscape) != 0) {
      stream->WriteEscaped(valueLength, value, 1);
    } else {
      stream->Write(valueLength, value);
    }
    stream->Write(2, "</");
    stream->Write(nameLength, name);
    stream->Write(1, ">");
  }
  // The 5 covers the brackets and the slash: name "to" with value "abc" gives 3 + 2 * 2 + 5 = 12,
  // the length of <to>abc</to>.
  return valueLength + 2 * nameLength + 5;
}

int WriteXmlElementText(CStream* stream, int nameLength, const char* name, const char* value, int flags) {
  if (value == nullptr) return 0;
  return WriteXmlElement(stream, nameLength, name, int(std::strlen(value)), value, flags);
}

int WriteXmlElementBuf(CStream* stream, int nameLength, const char* name, const CStrBuf& value, int flags) {
  return WriteXmlElement(stream, nameLength, name, value.length, value.data, flags);
}

}  // namespace vireloft
