/*
 * Gives HTML names for Unicode code points, and turns Latin-1 text into UTF-8. The lookup rests on
 * a constant table whose row count and order are checked at compile time, because the search
 * halves the table and could miss rows if the order broke. Callers either walk the whole table
 * through a pointer and count, or ask for one code point and get its row or null. The Latin-1
 * conversion is independent of the table: it checks the charset name, counts the bytes that will
 * grow, and rebuilds the buffer when there is at least one.
 */
#include "shared/base/charset/entities.h"

#include <strings.h>

#include <iterator>
#include <string>

#include "shared/base/text/str_buf.h"

namespace vireloft {
namespace {

// Descriptions are the characters' Unicode names.
constexpr HtmlEntity kEntities[] = {
    {160, "nbsp", "no-break space"},
    {161, "iexcl", "inverted exclamation mark"},
    {162, "cent", "cent sign"},
    {163, "pound", "pound sign"},
    {164, "curren", "currency sign"},
    {165, "yen", "yen sign"},
    {166, "brvbar", "broken bar"},
    {167, "sect", "section sign"},
    {168, "uml", "diaeresis"},
    {169, "copy", "copyright sign"},
    {170, "ordf", "feminine ordinal indicator"},
    {171, "laquo", "left-pointing double angle quotation mark"},
    {172, "not", "not sign"},
    {173, "shy", "soft hyphen"},
    {174, "reg", "registered sign"},
    {175, "macr", "macron"},
    {176, "deg", "degree sign"},
    {177, "plusmn", "plus-minus sign"},
    {178, "sup2", "superscript two"},
    {179, "sup3", "superscript three"},
    {180, "acute", "acute accent"},
    {181, "micro", "micro sign"},
    {182, "para", "pilcrow sign"},
    {183, "middot", "middle dot"},
    {184, "cedil", "cedilla"},
    {185, "sup1", "superscript one"},
    {186, "ordm", "masculine ordinal indicator"},
    {187, "raquo", "right-pointing double angle quotation mark"},
    {188, "frac14", "vulgar fraction one quarter"},
    {189, "frac12", "vulgar fraction one half"},
    {190, "frac34", "vulgar fraction three quarters"},
    {191, "iquest", "inverted question mark"},
    {192, "Agrave", "latin capital letter a with grave"},
    {193, "Aacute", "latin capital letter a with acute"},
    {194, "Acirc", "latin capital letter a with circumflex"},
    {195, "Atilde", "latin capital letter a with tilde"},
    {196, "Auml", "latin capital letter a with diaeresis"},
    {197, "Aring", "latin capital letter a with ring above"},
    {198, "AElig", "latin capital letter ae"},
    {199, "Ccedil", "latin capital letter c with cedilla"},
    {200, "Egrave", "latin capital letter e with grave"},
    {201, "Eacute", "latin capital letter e with acute"},
    {202, "Ecirc", "latin capital letter e with circumflex"},
    {203, "Euml", "latin capital letter e with diaeresis"},
    {204, "Igrave", "latin capital letter i with grave"},
    {205, "Iacute", "latin capital letter i with acute"},
    {206, "Icirc", "latin capital letter i with circumflex"},
    {207, "Iuml", "latin capital letter i with diaeresis"},
    {208, "ETH", "latin capital letter eth"},
    {209, "Ntilde", "latin capital letter n with tilde"},
    {210, "Ograve", "latin capital letter o with grave"},
    {211, "Oacute", "latin capital letter o with acute"},
    {212, "Ocirc", "latin capital letter o with circumflex"},
    {213, "Otilde", "latin capital letter o with tilde"},
    {214, "Ouml", "latin capital letter o with diaeresis"},
    {215, "times", "multiplication sign"},
    {216, "Oslash", "latin capital letter o with stroke"},
    {217, "Ugrave", "latin capital letter u with grave"},
    {218, "Uacute", "latin capital letter u with acute"},
    {219, "Ucirc", "latin capital letter u with circumflex"},
    {220, "Uuml", "latin capital letter u with diaeresis"},
    {221, "Yacute", "latin capital letter y with acute"},
    {222, "THORN", "latin capital letter thorn"},
    {223, "szlig", "latin small letter sharp s"},
    {224, "agrave", "latin small letter a with grave"},
    {225, "aacute", "latin small letter a with acute"},
    {226, "acirc", "latin small letter a with circumflex"},
    {227, "atilde", "latin small letter a with tilde"},
    {228, "auml", "latin small letter a with diaeresis"},
    {229, "aring", "latin small letter a with ring above"},
    {230, "aelig", "latin small letter ae"},
    {231, "ccedil", "latin small letter c with cedilla"},
    {232, "egrave", "latin small letter e with grave"},
    {233, "eacute", "latin small letter e with acute"},
    {234, "ecirc", "latin small letter e with circumflex"},
    {235, "euml", "latin small letter e with diaeresis"},
    {236, "igrave", "latin small letter i with grave"},
    {237, "iacute", "latin small letter i with acute"},
    {238, "icirc", "latin small letter i with circumflex"},
    {239, "iuml", "latin small letter i with diaeresis"},
    {240, "eth", "latin small letter eth"},
    {241, "ntilde", "latin small letter n with tilde"},
    {242, "ograve", "latin small letter o with grave"},
    {243, "oacute", "latin small letter o with acute"},
    {244, "ocirc", "latin small letter o with circumflex"},
    {245, "otilde", "latin small letter o with tilde"},
    {246, "ouml", "latin small letter o with diaeresis"},
    {247, "divide", "division sign"},
    {248, "oslash", "latin small letter o with stroke"},
    {249, "ugrave", "latin small letter u with grave"},
    {250, "uacute", "latin small letter u with acute"},
    {251, "ucirc", "latin small letter u with circumflex"},
    {252, "uuml", "latin small letter u with diaeresis"},
    {253, "yacute", "latin small letter y with acute"},
    {254, "thorn", "latin small letter thorn"},
    {255, "yuml", "latin small letter y with diaeresis"},
    {338, "OElig", "latin capital ligature oe"},
    {339, "oelig", "latin small ligature oe"},
    {352, "Scaron", "latin capital letter s with caron"},
    {353, "scaron", "latin small letter s with caron"},
    {376, "Yuml", "latin capital letter y with diaeresis"},
    {402, "fnof", "latin small letter f with hook"},
    {710, "circ", "modifier letter circumflex accent"},
    {732, "tilde", "small tilde"},
    {913, "Alpha", "greek capital letter alpha"},
    {914, "Beta", "greek capital letter beta"},
    {915, "Gamma", "greek capital letter gamma"},
    {916, "Delta", "greek capital letter delta"},
    {917, "Epsilon", "greek capital letter epsilon"},
    {918, "Zeta", "greek capital letter zeta"},
    {919, "Eta", "greek capital letter eta"},
    {920, "Theta", "greek capital letter theta"},
    {921, "Iota", "greek capital letter iota"},
    {922, "Kappa", "greek capital letter kappa"},
    {923, "Lambda", "greek capital letter lamda"},
    {924, "Mu", "greek capital letter mu"},
    {925, "Nu", "greek capital letter nu"},
    {926, "Xi", "greek capital letter xi"},
    {927, "Omicron", "greek capital letter omicron"},
    {928, "Pi", "greek capital letter pi"},
    {929, "Rho", "greek capital letter rho"},
    {931, "Sigma", "greek capital letter sigma"},
    {932, "Tau", "greek capital letter tau"},
    {933, "Upsilon", "greek capital letter upsilon"},
    {934, "Phi", "greek capital letter phi"},
    {935, "Chi", "greek capital letter chi"},
    {936, "Psi", "greek capital letter psi"},
    {937, "Omega", "greek capital letter omega"},
    {945, "alpha", "greek small letter alpha"},
    {946, "beta", "greek small letter beta"},
    {947, "gamma", "greek small letter gamma"},
    {948, "delta", "greek small letter delta"},
    {949, "epsilon", "greek small letter epsilon"},
    {950, "zeta", "greek small letter zeta"},
    {951, "eta", "greek small letter eta"},
    {952, "theta", "greek small letter theta"},
    {953, "iota", "greek small letter iota"},
    {954, "kappa", "greek small letter kappa"},
    {955, "lambda", "greek small letter lamda"},
    {956, "mu", "greek small letter mu"},
    {957, "nu", "greek small letter nu"},
    {958, "xi", "greek small letter xi"},
    {959, "omicron", "greek small letter omicron"},
    {960, "pi", "greek small letter pi"},
    {961, "rho", "greek small letter rho"},
    {962, "sigmaf", "greek small letter final sigma"},
    {963, "sigma", "greek small letter sigma"},
    {964, "tau", "greek small letter tau"},
    {965, "upsilon", "greek small letter upsilon"},
    {966, "phi", "greek small letter phi"},
    {967, "chi", "greek small letter chi"},
    {968, "psi", "greek small letter psi"},
    {969, "omega", "greek small letter omega"},
    {977, "thetasym", "greek theta symbol"},
    {978, "upsih", "greek upsilon with hook symbol"},
    {982, "piv", "greek pi symbol"},
    {8194, "ensp", "en space"},
    {8195, "emsp", "em space"},
    {8201, "thinsp", "thin space"},
    {8204, "zwnj", "zero width non-joiner"},
    {8205, "zwj", "zero width joiner"},
    {8206, "lrm", "left-to-right mark"},
    {8207, "rlm", "right-to-left mark"},
    {8211, "ndash", "en dash"},
    {8212, "mdash", "em dash"},
    {8216, "lsquo", "left single quotation mark"},
    {8217, "rsquo", "right single quotation mark"},
    {8218, "sbquo", "single low-9 quotation mark"},
    {8220, "ldquo", "left double quotation mark"},
    {8221, "rdquo", "right double quotation mark"},
    {8222, "bdquo", "double low-9 quotation mark"},
    {8224, "dagger", "dagger"},
    {8225, "Dagger", "double dagger"},
    {8226, "bull", "bullet"},
    {8230, "hellip", "horizontal ellipsis"},
    {8240, "permil", "per mille sign"},
    {8242, "prime", "prime"},
    {8243, "Prime", "double prime"},
    {8249, "lsaquo", "single left-pointing angle quotation mark"},
    {8250, "rsaquo", "single right-pointing angle quotation mark"},
    {8254, "oline", "overline"},
    {8260, "frasl", "fraction slash"},
    {8364, "euro", "euro sign"},
    {8465, "image", "black-letter capital i"},
    {8472, "weierp", "script capital p"},
    {8476, "real", "black-letter capital r"},
    {8482, "trade", "trade mark sign"},
    {8501, "alefsym", "alef symbol"},
    {8592, "larr", "leftwards arrow"},
    {8593, "uarr", "upwards arrow"},
    {8594, "rarr", "rightwards arrow"},
    {8595, "darr", "downwards arrow"},
    {8596, "harr", "left right arrow"},
    {8629, "crarr", "downwards arrow with corner leftwards"},
    {8656, "lArr", "leftwards double arrow"},
    {8657, "uArr", "upwards double arrow"},
    {8658, "rArr", "rightwards double arrow"},
    {8659, "dArr", "downwards double arrow"},
    {8660, "hArr", "left right double arrow"},
    {8704, "forall", "for all"},
    {8706, "part", "partial differential"},
    {8707, "exist", "there exists"},
    {8709, "empty", "empty set"},
    {8711, "nabla", "nabla"},
    {8712, "isin", "element of"},
    {8713, "notin", "not an element of"},
    {8715, "ni", "contains as member"},
    {8719, "prod", "n-ary product"},
    {8721, "sum", "n-ary summation"},
    {8722, "minus", "minus sign"},
    {8727, "lowast", "asterisk operator"},
    {8730, "radic", "square root"},
    {8733, "prop", "proportional to"},
    {8734, "infin", "infinity"},
    {8736, "ang", "angle"},
    {8743, "and", "logical and"},
    {8744, "or", "logical or"},
    {8745, "cap", "intersection"},
    {8746, "cup", "union"},
    {8747, "int", "integral"},
    {8756, "there4", "therefore"},
    {8764, "sim", "tilde operator"},
    {8773, "cong", "approximately equal to"},
    {8776, "asymp", "almost equal to"},
    {8800, "ne", "not equal to"},
    {8801, "equiv", "identical to"},
    {8804, "le", "less-than or equal to"},
    {8805, "ge", "greater-than or equal to"},
    {8834, "sub", "subset of"},
    {8835, "sup", "superset of"},
    {8836, "nsub", "not a subset of"},
    {8838, "sube", "subset of or equal to"},
    {8839, "supe", "superset of or equal to"},
    {8853, "oplus", "circled plus"},
    {8855, "otimes", "circled times"},
    {8869, "perp", "up tack"},
    {8901, "sdot", "dot operator"},
    {8968, "lceil", "left ceiling"},
    {8969, "rceil", "right ceiling"},
    {8970, "lfloor", "left floor"},
    {8971, "rfloor", "right floor"},
    {9001, "lang", "left-pointing angle bracket"},
    {9002, "rang", "right-pointing angle bracket"},
    {9674, "loz", "lozenge"},
    {9824, "spades", "black spade suit"},
    {9827, "clubs", "black club suit"},
    {9829, "hearts", "black heart suit"},
    {9830, "diams", "black diamond suit"},
};
// Pins the row count at compile time, so a row dropped or added by accident stops the build. A
// deliberate change to the table must change this number too, and the count stated in the header.
static_assert(std::size(kEntities) == 248);

// Compares each row with the one before it. The test uses >=, so a duplicate code point fails just
// like a step backwards: with two rows for 160, the halving in FindEntityByCodePoint could return
// either of them.
constexpr bool SortedByCodePoint() {
  for (size_t i = 1; i < std::size(kEntities); ++i) {
    if (kEntities[i - 1].codePoint >= kEntities[i].codePoint) return false;
  }
  return true;
}
// The order is a precondition of FindEntityByCodePoint, so a new row has to go in at its code
// point, not at the end. For example, 8363 would belong between 8260 (frasl) and 8364 (euro).
static_assert(SortedByCodePoint());

}  // namespace

// Hands out a view of the static table, not a copy, so the rows stay valid for the whole run of
// the program and the caller has nothing to free. Valid row indexes run from 0 to count - 1.
HtmlEntityTable HtmlEntities() { return {kEntities, static_cast<int>(std::size(kEntities))}; }

// Binary search over the inclusive range low to high, with at most 8 probes for 248 rows. Looking
// up 233 probes rows 123 (933), 61 (221), 92 (252), 76 (236), 68 (228), 72 (232), 74 (234) and
// finally 73, which holds 233, eacute.
const HtmlEntity* FindEntityByCodePoint(uint32_t codePoint) {
  int low = 0;
  // Index of the last row, 247. Both ends are signed because high has to be able to reach -1: a
  // code point below 160 keeps moving it left until middle is 0 and high becomes middle - 1.
  int high = static_cast<int>(std::size(kEntities)) - 1;
  while (low <= high) {
    int middle = low + (high - low) / 2;
    uint32_t here = kEntities[middle].codePoint;
    if (here == codePoint) return &kEntities[middle];
    // Row middle has been ruled out by now, so both branches step past it. Setting low or high to
    // middle itself could leave a one-row range unchanged and loop forever.
    if (here < codePoint) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  // The ends have crossed, so no row has this code point. 930 gets here: it falls in the gap
  // between 929 (Rho) and 931 (Sigma), and the search ends with low 121 above high 120.
  return nullptr;
}

// Relies on Latin-1 byte values being equal to the code points U+0000 to U+00FF, so no mapping
// table is needed. The conversion must run once per text: a second run under the same charset name
// would take the bytes C3 A9 of é for two Latin-1 characters and give C3 83 C2 A9.
void Latin1ToUtf8(CStrBuf& text, const char* charset) {
  if (charset == nullptr) return;
  // The lengths 10 and 8 are those of the two names without their terminators, so this compares
  // prefixes and ignores whatever follows. strncasecmp returns 0 on a match, so the function
  // leaves when both comparisons differ.
  if (strncasecmp(charset, "iso-8859-1", 10) != 0 && strncasecmp(charset, "ISO88591", 8) != 0) return;
  int high = 0;
  // Adds 1 for each byte of 0x80 or more. The cast matters where char is signed: 0xE9 would
  // otherwise compare as -23 and be taken for ASCII.
  for (int i = 0; i < text.length; ++i) high += static_cast<unsigned char>(text.data[i]) >= 0x80;
  // Pure ASCII is the same in Latin-1 and UTF-8, so the buffer is left alone and nothing is
  // allocated; an empty text leaves here as well.
  if (high == 0) return;
  std::string out;
  // The exact final size, as each high byte adds one byte: "café" in Latin-1 has 4 bytes, 1 of
  // them high, and takes 5 in UTF-8.
  out.reserve(static_cast<size_t>(text.length) + high);
  for (int i = 0; i < text.length; ++i) {
    unsigned char b = static_cast<unsigned char>(text.data[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // The top two bits go into the lead byte and the low six into the second. For é, 0xE9 >> 6
      // is 3, giving 0xC3, and 0xE9 & 0x3F is 0x29, giving 0xA9. As b is at least 0x80, the lead
      // byte is 0xC2 or 0xC3.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  // The text is replaced after the loop has finished reading it; writing the longer form in place
  // would overwrite bytes not yet read.
  text.Assign(static_cast<int>(out.size()), out.data());
}

}  // namespace vireloft
