// An empty common-data package under the name ICU's common library links against. The character
// properties that base/utf8 looks up (general category, Grapheme_Extend) are tables compiled into
// the common library itself; the 31 MB data archive holds locales, converters, break rules and the
// like, none of which this program opens. The loader still references the package's symbol, so
// this stands in for it: a well-formed table of contents with no entries, so that any lookup that
// did need the archive fails cleanly (U_MISSING_RESOURCE_ERROR) instead of reading garbage.
#include <unicode/udata.h>
#include <unicode/utypes.h>

#include <cstddef>
#include <cstdint>

namespace dravon {

struct EmptyCommonData {
  std::uint16_t header_size;
  std::uint8_t magic1;
  std::uint8_t magic2;
  UDataInfo info;
  char padding[8];
  std::uint32_t count;
  std::uint32_t reserved;
  std::uint32_t toc[2];
};

static_assert(sizeof(UDataInfo) == 20);
static_assert(offsetof(dravon::EmptyCommonData, count) == 32);

}  // namespace dravon

extern "C" U_EXPORT const dravon::EmptyCommonData U_ICUDATA_ENTRY_POINT = {
    32,
    0xda,
    0x27,
    {sizeof(UDataInfo),
     0,
     U_IS_BIG_ENDIAN,
     U_CHARSET_FAMILY,
     sizeof(UChar),
     0,
     {0x43, 0x6d, 0x6e, 0x44},  // "CmnD": an offset table of contents
     {1, 0, 0, 0},
     {0, 0, 0, 0}},
    {},
    0,
    0,
    {0, 0},
};
