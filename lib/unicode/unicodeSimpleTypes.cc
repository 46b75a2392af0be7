/*
 * The encoding table and encoding-name look-ups.
 *
 * Rows keep a fixed order: the first row wins for value-to-name look-ups, and name
 * look-ups answer the first row one of whose names matches. Names are the IANA registry
 * name and aliases, the converter names and aliases ICU knows for the encoding, and the
 * Windows names; code pages are Microsoft's identifiers (no two rows share one).
 */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "codeset.h"
#include "log.h"
#include "safeAlloc.h"
#include "unicodeTypes.h"
#include "vm_assert.h"

namespace {

// Maps encoding names and Windows code pages to encoding values, and values back to names, by
// scanning one constant table of these rows. A name look-up strips the query to lower-case letters
// and digits and compares it with copies of the table names that were stripped the same way on
// first use. The process's own encoding is found through that same look-up and cached in an
// atomic, and Unicode_ResolveEncoding puts it in place of the default marker.
// Unicode_EncodingEnumToName goes the other way and supplies names that conversion code hands to
// the generic converter. Scans stop at the first matching row, so row order is part of the
// behaviour.
struct EncodingRow {
   // The number under which IANA registers the character set, for example 106 for UTF-8. It is -1
   // for rows without one, including extra rows that repeat an encoding, such as ASMO-708, which
   // shares value 13 with the ISO-8859-6 row above it.
   int mibEnum;
   // Matched by UnicodeIANALookup for names made of "windows-" and digits; -1 means no code page.
   // Such a name can't parse to a negative number, so the many -1 rows never match. Keep code
   // pages unique: the scan takes the first hit, and a second row with the same number would be
   // out of reach by that route.
   int winCodePage;
   // The value the rest of the library passes around. The rows give it as a plain number, so it
   // has to agree with the STRING_ENCODING_ constants used elsewhere. Several rows may carry the
   // same value: 28 stands in both EUC-JP rows, so that two code pages and two sets of aliases
   // lead to one encoding.
   UnicodeEncoding encoding;
   // Decides whether a name look-up may return this row's encoding. A FALSE row still takes part
   // in the search: it ends the scan and the answer is STRING_ENCODING_UNKNOWN. Value-to-name
   // look-ups ignore this field, so an unsupported encoding still has a printable name.
   Bool isSupported;
   // Index into names of the entry that Unicode_EncodingEnumToName returns. It must point at a
   // filled slot, or callers would get NULL as a name. It is 0 throughout the table, so the first
   // name in a row is the one handed out.
   int preferredMime;
   // Slots left over are NULL, and the search stops at the first NULL, so names must be listed
   // without gaps. The longest row, UTF-16BE, fills 19 of the 21. The size 21 is repeated in
   // NormalizedTable and in the loops over names; change all of them together.
   const char *names[21];
};

// When adding a row, check its names against the earlier ones in stripped form, not as spelled.
// "iso-ir-9-1" and "iso-ir-91" both become isoir91, so the NATS-DANO row answers for both; neither
// row is supported, so the result is the same here. Also check whether the encoding value already
// occurs: value 13 is named "ISO-8859-6" and not "ASMO-708" only because that row comes first. The
// MIB numbers are not in sorted order, so the table must be scanned and not searched by halves.
const EncodingRow xRef[] = {
   { 3, 20127, 7, TRUE, 0, { "ASCII", "ANSI_X3.4-1968", "iso-ir-6", "ANSI_X3.4-1986", "ISO_646.irv:1991", "ASCII", "ISO646-US", "US-ASCII", "us", "IBM367", "cp367", "csASCII", "646", "ascii7" } },
   { 4, 28591, 8, TRUE, 0, { "ISO-8859-1", "ISO_8859-1:1987", "iso-ir-100", "ISO_8859-1", "ISO-8859-1", "latin1", "l1", "IBM819", "CP819", "csISOLatin1", "8859_1", "819" } },
   { 5, 28592, 9, TRUE, 0, { "ISO-8859-2", "ISO_8859-2:1987", "iso-ir-101", "ISO_8859-2", "latin2", "l2", "csISOLatin2", "ibm-912_P100-1995", "ibm-912", "8859_2", "cp912", "912" } },
   { 6, 28593, 10, TRUE, 0, { "ISO-8859-3", "ISO_8859-3:1988", "iso-ir-109", "ISO_8859-3", "latin3", "l3", "csISOLatin3", "ibm-913_P100-2000", "ibm-913", "8859_3", "cp913", "913" } },
   { 7, 28594, 11, TRUE, 0, { "ISO-8859-4", "ISO_8859-4:1988", "iso-ir-110", "ISO_8859-4", "latin4", "l4", "csISOLatin4", "ibm-914_P100-1995", "ibm-914", "8859_4", "cp914", "914" } },
   { 8, 28595, 12, TRUE, 0, { "ISO-8859-5", "ISO_8859-5:1988", "iso-ir-144", "ISO_8859-5", "cyrillic", "csISOLatinCyrillic", "ibm-915_P100-1995", "ibm-915", "8859_5", "cp915", "915" } },
   { 9, 28596, 13, TRUE, 0, { "ISO-8859-6", "ISO_8859-6:1987", "iso-ir-127", "ISO_8859-6", "ECMA-114", "arabic", "csISOLatinArabic", "ibm-1089_P100-1995", "ibm-1089", "8859_6", "cp1089", "1089", "x-ISO-8859-6S" } },
   { -1, 708, 13, TRUE, 0, { "ASMO-708" } },
   { 10, 28597, 14, TRUE, 0, { "ISO-8859-7", "ISO_8859-7:1987", "iso-ir-126", "ISO_8859-7", "ELOT_928", "ECMA-118", "greek", "greek8", "csISOLatinGreek", "ibm-9005_X110-2007", "ibm-9005", "8859_7", "sun_eu_greek" } },
   { 11, 28598, 15, TRUE, 0, { "ISO-8859-8", "ISO_8859-8:1988", "iso-ir-138", "ISO_8859-8", "hebrew", "csISOLatinHebrew", "ibm-5012_P100-1999", "ibm-5012", "8859_8", "hebrew8" } },
   { 12, 28599, 16, TRUE, 0, { "ISO-8859-9", "ISO_8859-9:1989", "iso-ir-148", "ISO_8859-9", "latin5", "l5", "csISOLatin5", "ibm-920_P100-1995", "ibm-920", "8859_9", "cp920", "920", "ECMA-128", "turkish8", "turkish" } },
   { 13, -1, 17, TRUE, 0, { "ISO-8859-10", "iso-ir-157", "l6", "ISO_8859-10:1992", "csISOLatin6", "latin6", "iso-8859_10-1998" } },
   { 14, -1, 43, FALSE, 0, { "ISO_6937-2-add", "iso-ir-142", "csISOTextComm" } },
   { 15, -1, 44, FALSE, 0, { "JIS_X0201", "X0201", "csHalfWidthKatakana" } },
   { 16, -1, 45, FALSE, 0, { "JIS_Encoding", "csJISEncoding" } },
   { 17, 932, 27, TRUE, 0, { "Shift_JIS", "MS_Kanji", "csShiftJIS", "ibm-943_P15A-2003", "ibm-943", "x-sjis", "x-ms-cp932", "cp932", "cp943c", "IBM-943C", "ms932", "pck", "sjis", "ibm-943_VSUB_VPUA" } },
   { 18, 20932, 28, FALSE, 0, { "EUC-JP", "Extended_UNIX_Code_Packed_Format_for_Japanese", "csEUCPkdFmtJapanese", "EUC-JP" } },
   { -1, 51932, 28, FALSE, 0, { "EUC-JP", "euc-jp-2007", "X-EUC-JP", "eucjis", "ujis" } },
   { 19, -1, 46, FALSE, 0, { "Extended_UNIX_Code_Fixed_Width_for_Japanese", "csEUCFixWidJapanese" } },
   { 20, -1, 47, FALSE, 0, { "BS_4730", "iso-ir-4", "ISO646-GB", "gb", "uk", "csISO4UnitedKingdom" } },
   { 21, -1, 48, FALSE, 0, { "SEN_850200_C", "iso-ir-11", "ISO646-SE2", "se2", "csISO11SwedishForNames" } },
   { 22, -1, 49, FALSE, 0, { "IT", "iso-ir-15", "ISO646-IT", "csISO15Italian" } },
   { 23, -1, 50, FALSE, 0, { "ES", "iso-ir-17", "ISO646-ES", "csISO17Spanish" } },
   { 24, -1, 51, FALSE, 0, { "DIN_66003", "iso-ir-21", "de", "ISO646-DE", "csISO21German" } },
   { 25, -1, 52, FALSE, 0, { "NS_4551-1", "iso-ir-60", "ISO646-NO", "no", "csISO60DanishNorwegian", "csISO60Norwegian1" } },
   { 26, -1, 53, FALSE, 0, { "NF_Z_62-010", "iso-ir-69", "ISO646-FR", "fr", "csISO69French" } },
   { 27, -1, 54, FALSE, 0, { "ISO-10646-UTF-1", "csISO10646UTF1" } },
   { 28, -1, 55, FALSE, 0, { "ISO_646.basic:1983", "ref", "csISO646basic1983" } },
   { 29, -1, 56, FALSE, 0, { "INVARIANT", "csINVARIANT" } },
   { 30, -1, 57, TRUE, 0, { "ISO_646.irv:1983", "iso-ir-2", "irv", "csISO2IntlRefVersion" } },
   { 31, -1, 58, FALSE, 0, { "NATS-SEFI", "iso-ir-8-1", "csNATSSEFI" } },
   { 32, -1, 59, FALSE, 0, { "NATS-SEFI-ADD", "iso-ir-8-2", "csNATSSEFIADD" } },
   { 33, -1, 60, FALSE, 0, { "NATS-DANO", "iso-ir-9-1", "csNATSDANO" } },
   { 34, -1, 61, FALSE, 0, { "NATS-DANO-ADD", "iso-ir-9-2", "csNATSDANOADD" } },
   { 35, -1, 62, FALSE, 0, { "SEN_850200_B", "iso-ir-10", "FI", "ISO646-FI", "ISO646-SE", "se", "csISO10Swedish" } },
   { 36, 949, 63, TRUE, 0, { "KS_C_5601-1987", "iso-ir-149", "KS_C_5601-1989", "KSC_5601", "korean", "csKSC56011987", "windows-949-2000", "windows-949", "ms949", "x-KSC5601" } },
   { 37, 50225, 33, FALSE, 0, { "ISO-2022-KR", "csISO2022KR" } },
   { 38, 51949, 32, FALSE, 0, { "EUC-KR", "csEUCKR", "ibm-970_P110_P110-2006_U2", "ibm-970", "ibm-eucKR", "5601", "cp970", "970", "ibm-970_VPUA", "x-IBM970" } },
   { 39, 50220, 29, FALSE, 0, { "ISO-2022-JP", "csISO2022JP", "x-windows-iso2022jp", "x-windows-50220" } },
   { -1, -1, 30, FALSE, 0, { "ISO-2022-JP-1" } },
   { 40, -1, 31, FALSE, 0, { "ISO-2022-JP-2", "csISO2022JP2" } },
   { 41, -1, 64, FALSE, 0, { "JIS_C6220-1969-jp", "JIS_C6220-1969", "iso-ir-13", "katakana", "x0201-7", "csISO13JISC6220jp" } },
   { 42, -1, 65, FALSE, 0, { "JIS_C6220-1969-ro", "iso-ir-14", "jp", "ISO646-JP", "csISO14JISC6220ro" } },
   { 43, -1, 66, FALSE, 0, { "PT", "iso-ir-16", "ISO646-PT", "csISO16Portuguese" } },
   { 44, -1, 67, FALSE, 0, { "greek7-old", "iso-ir-18", "csISO18Greek7Old" } },
   { 45, -1, 68, FALSE, 0, { "latin-greek", "iso-ir-19", "csISO19LatinGreek" } },
   { 46, -1, 69, FALSE, 0, { "NF_Z_62-010_(1973)", "iso-ir-25", "ISO646-FR1", "csISO25French" } },
   { 47, -1, 70, FALSE, 0, { "Latin-greek-1", "iso-ir-27", "csISO27LatinGreek1" } },
   { 48, -1, 71, FALSE, 0, { "ISO_5427", "iso-ir-37", "csISO5427Cyrillic" } },
   { 49, -1, 72, FALSE, 0, { "JIS_C6226-1978", "iso-ir-42", "csISO42JISC62261978" } },
   { 50, -1, 73, FALSE, 0, { "BS_viewdata", "iso-ir-47", "csISO47BSViewdata" } },
   { 51, -1, 74, FALSE, 0, { "INIS", "iso-ir-49", "csISO49INIS" } },
   { 52, -1, 75, FALSE, 0, { "INIS-8", "iso-ir-50", "csISO50INIS8" } },
   { 53, -1, 76, FALSE, 0, { "INIS-cyrillic", "iso-ir-51", "csISO51INISCyrillic" } },
   { 54, -1, 77, FALSE, 0, { "ISO_5427:1981", "iso-ir-54", "ISO5427Cyrillic1981", "csISO54271981" } },
   { 55, -1, 78, FALSE, 0, { "ISO_5428:1980", "iso-ir-55", "csISO5428Greek" } },
   { 56, -1, 79, FALSE, 0, { "GB_1988-80", "iso-ir-57", "cn", "ISO646-CN", "csISO57GB1988" } },
   { 57, 20936, 80, FALSE, 0, { "GB_2312-80", "iso-ir-58", "chinese", "csISO58GB231280" } },
   { 58, -1, 81, FALSE, 0, { "NS_4551-2", "ISO646-NO2", "iso-ir-61", "no2", "csISO61Norwegian2" } },
   { 59, -1, 82, FALSE, 0, { "videotex-suppl", "iso-ir-70", "csISO70VideotexSupp1" } },
   { 60, -1, 83, FALSE, 0, { "PT2", "iso-ir-84", "ISO646-PT2", "csISO84Portuguese2" } },
   { 61, -1, 84, FALSE, 0, { "ES2", "iso-ir-85", "ISO646-ES2", "csISO85Spanish2" } },
   { 62, -1, 85, FALSE, 0, { "MSZ_7795.3", "iso-ir-86", "ISO646-HU", "hu", "csISO86Hungarian" } },
   { 63, -1, 86, FALSE, 0, { "JIS_C6226-1983", "iso-ir-87", "x0208", "JIS_X0208-1983", "csISO87JISX0208" } },
   { 64, -1, 87, FALSE, 0, { "greek7", "iso-ir-88", "csISO88Greek7" } },
   { 65, -1, 88, FALSE, 0, { "ASMO_449", "ISO_9036", "arabic7", "iso-ir-89", "csISO89ASMO449" } },
   { 66, -1, 89, FALSE, 0, { "iso-ir-90", "csISO90" } },
   { 67, -1, 90, FALSE, 0, { "JIS_C6229-1984-a", "iso-ir-91", "jp-ocr-a", "csISO91JISC62291984a" } },
   { 68, -1, 91, FALSE, 0, { "JIS_C6229-1984-b", "iso-ir-92", "ISO646-JP-OCR-B", "jp-ocr-b", "csISO92JISC62991984b" } },
   { 69, -1, 92, FALSE, 0, { "JIS_C6229-1984-b-add", "iso-ir-93", "jp-ocr-b-add", "csISO93JIS62291984badd" } },
   { 70, -1, 93, FALSE, 0, { "JIS_C6229-1984-hand", "iso-ir-94", "jp-ocr-hand", "csISO94JIS62291984hand" } },
   { 71, -1, 94, FALSE, 0, { "JIS_C6229-1984-hand-add", "iso-ir-95", "jp-ocr-hand-add", "csISO95JIS62291984handadd" } },
   { 72, -1, 95, FALSE, 0, { "JIS_C6229-1984-kana", "iso-ir-96", "csISO96JISC62291984kana" } },
   { 73, -1, 96, FALSE, 0, { "ISO_2033-1983", "iso-ir-98", "e13b", "csISO2033" } },
   { 74, -1, 97, FALSE, 0, { "ANSI_X3.110-1983", "iso-ir-99", "CSA_T500-1983", "NAPLPS", "csISO99NAPLPS" } },
   { 75, -1, 98, FALSE, 0, { "T.61-7bit", "iso-ir-102", "csISO102T617bit" } },
   { 76, 20261, 99, FALSE, 0, { "T.61-8bit", "T.61", "iso-ir-103", "csISO103T618bit" } },
   { 77, -1, 100, FALSE, 0, { "ECMA-cyrillic", "iso-ir-111", "KOI8-E", "csISO111ECMACyrillic" } },
   { 78, -1, 101, FALSE, 0, { "CSA_Z243.4-1985-1", "iso-ir-121", "ISO646-CA", "csa7-1", "csa71", "ca", "csISO121Canadian1" } },
   { 79, -1, 102, FALSE, 0, { "CSA_Z243.4-1985-2", "iso-ir-122", "ISO646-CA2", "csa7-2", "csa72", "csISO122Canadian2" } },
   { 80, -1, 103, FALSE, 0, { "CSA_Z243.4-1985-gr", "iso-ir-123", "csISO123CSAZ24341985gr" } },
   { 81, -1, 104, TRUE, 0, { "ISO-8859-6-E", "ISO_8859-6-E", "csISO88596E" } },
   { 82, -1, 105, TRUE, 0, { "ISO-8859-6-I", "ISO_8859-6-I", "csISO88596I" } },
   { 83, -1, 106, FALSE, 0, { "T.101-G2", "iso-ir-128", "csISO128T101G2" } },
   { 84, -1, 107, TRUE, 0, { "ISO-8859-8-E", "ISO_8859-8-E", "csISO88598E" } },
   { 85, -1, 108, TRUE, 0, { "ISO-8859-8-I", "ISO_8859-8-I", "csISO88598I" } },
   { 86, -1, 109, FALSE, 0, { "CSN_369103", "iso-ir-139", "csISO139CSN369103" } },
   { 87, -1, 110, FALSE, 0, { "JUS_I.B1.002", "iso-ir-141", "ISO646-YU", "js", "yu", "csISO141JUSIB1002" } },
   { 88, -1, 111, FALSE, 0, { "IEC_P27-1", "iso-ir-143", "csISO143IECP271" } },
   { 89, -1, 112, FALSE, 0, { "JUS_I.B1.003-serb", "iso-ir-146", "serbian", "csISO146Serbian" } },
   { 90, -1, 113, FALSE, 0, { "JUS_I.B1.003-mac", "macedonian", "iso-ir-147", "csISO147Macedonian" } },
   { 91, -1, 114, FALSE, 0, { "greek-ccitt", "iso-ir-150", "csISO150", "csISO150GreekCCITT" } },
   { 92, -1, 115, FALSE, 0, { "NC_NC00-10:81", "cuba", "iso-ir-151", "ISO646-CU", "csISO151Cuba" } },
   { 93, -1, 116, FALSE, 0, { "ISO_6937-2-25", "iso-ir-152", "csISO6937Add" } },
   { 94, -1, 117, FALSE, 0, { "GOST_19768-74", "ST_SEV_358-88", "iso-ir-153", "csISO153GOST1976874" } },
   { 95, -1, 118, FALSE, 0, { "ISO_8859-supp", "iso-ir-154", "latin1-2-5", "csISO8859Supp" } },
   { 96, -1, 119, FALSE, 0, { "ISO_10367-box", "iso-ir-155", "csISO10367Box" } },
   { 97, -1, 120, FALSE, 0, { "latin-lap", "lap", "iso-ir-158", "csISO158Lap" } },
   { 98, -1, 121, FALSE, 0, { "JIS_X0212-1990", "x0212", "iso-ir-159", "csISO159JISX02121990" } },
   { 99, -1, 122, FALSE, 0, { "DS_2089", "DS2089", "ISO646-DK", "dk", "csISO646Danish" } },
   { 100, -1, 123, FALSE, 0, { "us-dk", "csUSDK" } },
   { 101, -1, 124, FALSE, 0, { "dk-us", "csDKUS" } },
   { 102, -1, 125, FALSE, 0, { "KSC5636", "ISO646-KR", "csKSC5636" } },
   { 103, -1, 126, FALSE, 0, { "UNICODE-1-1-UTF-7", "csUnicode11UTF7" } },
   { 104, 50227, 26, FALSE, 0, { "ISO-2022-CN", "csISO2022CN" } },
   { 105, -1, 127, FALSE, 0, { "ISO-2022-CN-EXT", "csISO2022CNEXT" } },
   { 106, 65001, 0, TRUE, 0, { "UTF-8", "ibm-1208", "ibm-1209", "ibm-5304", "ibm-5305", "ibm-13496", "ibm-13497", "ibm-17592", "ibm-17593", "cp1208" } },
   { 109, 28603, 18, TRUE, 0, { "ISO-8859-13", "csISO885913", "ibm-921_P100-1995", "ibm-921", "8859_13", "cp921", "921", "x-IBM921" } },
   { 110, -1, 19, TRUE, 0, { "ISO-8859-14", "iso-ir-199", "ISO_8859-14:1998", "ISO_8859-14", "latin8", "iso-celtic", "l8", "csISO885914", "iso-8859_14-1998" } },
   { 111, 28605, 20, TRUE, 0, { "ISO-8859-15", "ISO_8859-15", "Latin-9", "csISO885915", "ibm-923_P100-1998", "ibm-923", "l9", "8859_15", "latin0", "csisolatin0", "csisolatin9", "iso8859_15_fdis", "cp923", "923" } },
   { -1, 874, 20, TRUE, 0, { "ISO-8859-15", "Latin-9", "l9" } },
   { 112, -1, 128, FALSE, 0, { "ISO-8859-16", "iso-ir-226", "ISO_8859-16:2001", "ISO_8859-16", "latin10", "l10", "csISO885916" } },
   { 113, 936, 24, TRUE, 0, { "GBK", "CP936", "MS936", "windows-936", "csGBK", "windows-936-2000" } },
   { 114, 54936, 21, FALSE, 0, { "GB18030", "csGB18030", "ibm-1392", "gb18030" } },
   { 115, -1, 129, FALSE, 0, { "OSD_EBCDIC_DF04_15", "csOSDEBCDICDF0415" } },
   { 116, -1, 130, FALSE, 0, { "OSD_EBCDIC_DF03_IRV", "csOSDEBCDICDF03IRV" } },
   { 117, -1, 131, FALSE, 0, { "OSD_EBCDIC_DF04_1", "csOSDEBCDICDF041" } },
   { 118, -1, 132, FALSE, 0, { "ISO-11548-1", "ISO_11548-1", "ISO_TR_11548-1", "csISO115481" } },
   { 119, -1, 133, FALSE, 0, { "KZ-1048", "STRK1048-2002", "RK1048", "csKZ1048" } },
   { 1000, -1, 134, TRUE, 0, { "ISO-10646-UCS-2", "csUnicode", "ibm-1204", "ibm-1205", "unicode", "ucs-2" } },
   { 1001, -1, 135, TRUE, 0, { "ISO-10646-UCS-4", "csUCS4", "ibm-1236", "ibm-1237", "ucs-4" } },
   { 1002, -1, 136, FALSE, 0, { "ISO-10646-UCS-Basic", "csUnicodeASCII" } },
   { 1003, -1, 137, FALSE, 0, { "ISO-10646-Unicode-Latin1", "csUnicodeLatin1", "ISO-10646" } },
   { 1004, -1, 138, FALSE, 0, { "ISO-10646-J-1", "csUnicodeJapanese" } },
   { 1005, -1, 139, FALSE, 0, { "ISO-Unicode-IBM-1261", "csUnicodeIBM1261" } },
   { 1006, -1, 140, FALSE, 0, { "ISO-Unicode-IBM-1268", "csUnicodeIBM1268" } },
   { 1007, -1, 141, FALSE, 0, { "ISO-Unicode-IBM-1276", "csUnicodeIBM1276" } },
   { 1008, -1, 142, FALSE, 0, { "ISO-Unicode-IBM-1264", "csUnicodeIBM1264" } },
   { 1009, -1, 143, FALSE, 0, { "ISO-Unicode-IBM-1265", "csUnicodeIBM1265" } },
   { 1010, -1, 144, FALSE, 0, { "UNICODE-1-1", "csUnicode11" } },
   { 1011, -1, 145, TRUE, 0, { "SCSU", "csSCSU", "ibm-1212", "ibm-1213" } },
   { 1012, 65000, 146, TRUE, 0, { "UTF-7", "csUTF7", "unicode-1-1-utf-7", "unicode-2-0-utf-7" } },
   { 1013, 1201, 2, TRUE, 0, { "UTF-16BE", "x-utf-16be", "ibm-1200", "ibm-1201", "ibm-13488", "ibm-13489", "ibm-17584", "ibm-17585", "ibm-21680", "ibm-21681", "ibm-25776", "ibm-25777", "ibm-29872", "ibm-29873", "ibm-61955", "ibm-61956", "cp1200", "cp1201", "UTF16_BigEndian" } },
   { 1014, 1200, 1, TRUE, 0, { "UTF-16LE", "x-utf-16le", "ibm-1202", "ibm-1203", "ibm-13490", "ibm-13491", "ibm-17586", "ibm-17587", "ibm-21682", "ibm-21683", "ibm-25778", "ibm-25779", "ibm-29874", "ibm-29875", "UTF16_LittleEndian" } },
   { 1015, -1, 3, TRUE, 0, { "UTF-16" } },
   { 1016, -1, 147, TRUE, 0, { "CESU-8", "csCESU8", "csCESU-8", "ibm-9400" } },
   { 1017, -1, 6, TRUE, 0, { "UTF-32" } },
   { 1018, 12001, 5, TRUE, 0, { "UTF-32BE", "UTF32_BigEndian", "ibm-1232", "ibm-1233", "ibm-9424" } },
   { 1019, 12000, 4, TRUE, 0, { "UTF-32LE", "UTF32_LittleEndian", "ibm-1234", "ibm-1235" } },
   { 1020, -1, 148, TRUE, 0, { "BOCU-1", "csBOCU1", "csBOCU-1", "ibm-1214", "ibm-1215" } },
   { 2000, -1, 149, FALSE, 0, { "ISO-8859-1-Windows-3.0-Latin-1", "csWindows30Latin1" } },
   { 2001, -1, 150, FALSE, 0, { "ISO-8859-1-Windows-3.1-Latin-1", "csWindows31Latin1" } },
   { 2002, -1, 151, FALSE, 0, { "ISO-8859-2-Windows-Latin-2", "csWindows31Latin2" } },
   { 2003, -1, 152, FALSE, 0, { "ISO-8859-9-Windows-Latin-5", "csWindows31Latin5" } },
   { 2004, -1, 153, FALSE, 0, { "hp-roman8", "roman8", "r8", "csHPRoman8" } },
   { 2005, -1, 154, FALSE, 0, { "Adobe-Standard-Encoding", "csAdobeStandardEncoding" } },
   { 2006, -1, 155, FALSE, 0, { "Ventura-US", "csVenturaUS" } },
   { 2007, -1, 156, FALSE, 0, { "Ventura-International", "csVenturaInternational" } },
   { 2008, -1, 157, FALSE, 0, { "DEC-MCS", "dec", "csDECMCS" } },
   { 2009, 850, 158, FALSE, 0, { "IBM850", "cp850", "850", "csPC850Multilingual", "ibm-850" } },
   { 2012, -1, 159, FALSE, 0, { "PC8-Danish-Norwegian", "csPC8DanishNorwegian" } },
   { 2013, 862, 160, FALSE, 0, { "IBM862", "cp862", "862", "csPC862LatinHebrew", "ibm-862" } },
   { 2014, -1, 161, FALSE, 0, { "PC8-Turkish", "csPC8Turkish" } },
   { 2015, -1, 162, FALSE, 0, { "IBM-Symbols", "csIBMSymbols" } },
   { 2016, 20838, 163, FALSE, 0, { "IBM-Thai", "csIBMThai" } },
   { 2017, -1, 164, FALSE, 0, { "HP-Legal", "csHPLegal" } },
   { 2018, -1, 165, FALSE, 0, { "HP-Pi-font", "csHPPiFont" } },
   { 2019, -1, 166, FALSE, 0, { "HP-Math8", "csHPMath8" } },
   { 2020, -1, 167, FALSE, 0, { "Adobe-Symbol-Encoding", "csHPPSMath" } },
   { 2021, -1, 168, FALSE, 0, { "HP-DeskTop", "csHPDesktop" } },
   { 2022, -1, 169, FALSE, 0, { "Ventura-Math", "csVenturaMath" } },
   { 2023, -1, 170, FALSE, 0, { "Microsoft-Publishing", "csMicrosoftPublishing" } },
   { 2024, -1, 171, TRUE, 0, { "Windows-31J", "csWindows31J", "windows-31j", "windows-932" } },
   { 2025, -1, 25, FALSE, 0, { "GB2312", "csGB2312", "ibm-1383_P110-1999", "ibm-1383", "cp1383", "1383", "EUC-CN", "ibm-eucCN", "hp15CN", "ibm-1383_VPUA" } },
   { 2026, 950, 22, TRUE, 0, { "Big5", "csBig5", "windows-950-2000", "windows-950", "x-windows-950", "x-big5", "ms950" } },
   { 2027, -1, 172, FALSE, 0, { "macintosh", "mac", "csMacintosh" } },
   { 2028, 37, 173, FALSE, 0, { "IBM037", "cp037", "ebcdic-cp-us", "ebcdic-cp-ca", "ebcdic-cp-wt", "ebcdic-cp-nl", "csIBM037" } },
   { 2029, -1, 174, FALSE, 0, { "IBM038", "EBCDIC-INT", "cp038", "csIBM038" } },
   { 2030, 20273, 175, FALSE, 0, { "IBM273", "CP273", "csIBM273" } },
   { 2031, -1, 176, FALSE, 0, { "IBM274", "EBCDIC-BE", "CP274", "csIBM274" } },
   { 2032, -1, 177, FALSE, 0, { "IBM275", "EBCDIC-BR", "cp275", "csIBM275" } },
   { 2033, 20277, 178, FALSE, 0, { "IBM277", "EBCDIC-CP-DK", "EBCDIC-CP-NO", "csIBM277" } },
   { 2034, 20278, 179, FALSE, 0, { "IBM278", "CP278", "ebcdic-cp-fi", "ebcdic-cp-se", "csIBM278" } },
   { 2035, 20280, 180, FALSE, 0, { "IBM280", "CP280", "ebcdic-cp-it", "csIBM280" } },
   { 2036, -1, 181, FALSE, 0, { "IBM281", "EBCDIC-JP-E", "cp281", "csIBM281" } },
   { 2037, 20284, 182, FALSE, 0, { "IBM284", "CP284", "ebcdic-cp-es", "csIBM284" } },
   { 2038, 20285, 183, FALSE, 0, { "IBM285", "CP285", "ebcdic-cp-gb", "csIBM285" } },
   { 2039, 20290, 184, FALSE, 0, { "IBM290", "cp290", "EBCDIC-JP-kana", "csIBM290" } },
   { 2040, 20297, 185, FALSE, 0, { "IBM297", "cp297", "ebcdic-cp-fr", "csIBM297" } },
   { 2041, 20420, 186, FALSE, 0, { "IBM420", "cp420", "ebcdic-cp-ar1", "csIBM420" } },
   { 2042, 20423, 187, FALSE, 0, { "IBM423", "cp423", "ebcdic-cp-gr", "csIBM423" } },
   { 2043, 20424, 188, FALSE, 0, { "IBM424", "cp424", "ebcdic-cp-he", "csIBM424" } },
   { 2011, 437, 189, FALSE, 0, { "IBM437", "cp437", "437", "csPC8CodePage437", "ibm-437" } },
   { 2044, 500, 190, FALSE, 0, { "IBM500", "CP500", "ebcdic-cp-be", "ebcdic-cp-ch", "csIBM500" } },
   { 2045, -1, 191, FALSE, 0, { "IBM851", "cp851", "851", "csIBM851" } },
   { 2010, 852, 192, FALSE, 0, { "IBM852", "cp852", "852", "csPCp852", "ibm-852" } },
   { 2046, 855, 193, FALSE, 0, { "IBM855", "cp855", "855", "csIBM855", "ibm-855" } },
   { 2047, 857, 194, FALSE, 0, { "IBM857", "cp857", "857", "csIBM857", "ibm-857" } },
   { 2048, 860, 195, FALSE, 0, { "IBM860", "cp860", "860", "csIBM860", "ibm-860" } },
   { 2049, 861, 196, FALSE, 0, { "IBM861", "cp861", "861", "cp-is", "csIBM861", "ibm-861" } },
   { 2050, 863, 197, FALSE, 0, { "IBM863", "cp863", "863", "csIBM863", "ibm-863" } },
   { 2051, 864, 198, FALSE, 0, { "IBM864", "cp864", "csIBM864", "ibm-864" } },
   { 2052, 865, 199, FALSE, 0, { "IBM865", "cp865", "865", "csIBM865", "ibm-865" } },
   { 2053, -1, 200, FALSE, 0, { "IBM868", "CP868", "cp-ar", "csIBM868" } },
   { 2054, 869, 201, FALSE, 0, { "IBM869", "cp869", "869", "cp-gr", "csIBM869", "ibm-869" } },
   { 2055, 870, 202, FALSE, 0, { "IBM870", "CP870", "ebcdic-cp-roece", "ebcdic-cp-yu", "csIBM870" } },
   { 2056, 20871, 203, FALSE, 0, { "IBM871", "CP871", "ebcdic-cp-is", "csIBM871" } },
   { 2057, 20880, 204, FALSE, 0, { "IBM880", "cp880", "EBCDIC-Cyrillic", "csIBM880" } },
   { 2058, -1, 205, FALSE, 0, { "IBM891", "cp891", "csIBM891" } },
   { 2059, -1, 206, FALSE, 0, { "IBM903", "cp903", "csIBM903" } },
   { 2060, -1, 207, FALSE, 0, { "IBM904", "cp904", "904", "csIBBM904" } },
   { 2061, 20905, 208, FALSE, 0, { "IBM905", "CP905", "ebcdic-cp-tr", "csIBM905" } },
   { 2062, -1, 209, FALSE, 0, { "IBM918", "CP918", "ebcdic-cp-ar2", "csIBM918" } },
   { 2063, 1026, 210, FALSE, 0, { "IBM1026", "CP1026", "csIBM1026" } },
   { 2064, -1, 211, FALSE, 0, { "EBCDIC-AT-DE", "csIBMEBCDICATDE" } },
   { 2065, -1, 212, FALSE, 0, { "EBCDIC-AT-DE-A", "csEBCDICATDEA" } },
   { 2066, -1, 213, FALSE, 0, { "EBCDIC-CA-FR", "csEBCDICCAFR" } },
   { 2067, -1, 214, FALSE, 0, { "EBCDIC-DK-NO", "csEBCDICDKNO" } },
   { 2068, -1, 215, FALSE, 0, { "EBCDIC-DK-NO-A", "csEBCDICDKNOA" } },
   { 2069, -1, 216, FALSE, 0, { "EBCDIC-FI-SE", "csEBCDICFISE" } },
   { 2070, -1, 217, FALSE, 0, { "EBCDIC-FI-SE-A", "csEBCDICFISEA" } },
   { 2071, -1, 218, FALSE, 0, { "EBCDIC-FR", "csEBCDICFR" } },
   { 2072, -1, 219, FALSE, 0, { "EBCDIC-IT", "csEBCDICIT" } },
   { 2073, -1, 220, FALSE, 0, { "EBCDIC-PT", "csEBCDICPT" } },
   { 2074, -1, 221, FALSE, 0, { "EBCDIC-ES", "csEBCDICES" } },
   { 2075, -1, 222, FALSE, 0, { "EBCDIC-ES-A", "csEBCDICESA" } },
   { 2076, -1, 223, FALSE, 0, { "EBCDIC-ES-S", "csEBCDICESS" } },
   { 2077, -1, 224, FALSE, 0, { "EBCDIC-UK", "csEBCDICUK" } },
   { 2078, -1, 225, FALSE, 0, { "EBCDIC-US", "csEBCDICUS" } },
   { 2079, -1, 226, FALSE, 0, { "UNKNOWN-8BIT", "csUnknown8BiT" } },
   { 2080, -1, 227, FALSE, 0, { "MNEMONIC", "csMnemonic" } },
   { 2081, -1, 228, FALSE, 0, { "MNEM", "csMnem" } },
   { 2082, -1, 229, FALSE, 0, { "VISCII", "csVISCII" } },
   { 2083, -1, 230, FALSE, 0, { "VIQR", "csVIQR" } },
   { 2084, 20866, 231, FALSE, 0, { "KOI8-R", "csKOI8R", "ibm-878_P100-1996", "ibm-878", "koi8", "cp878" } },
   { 2085, 52936, 232, TRUE, 0, { "HZ-GB-2312", "HZ" } },
   { 2086, 866, 233, FALSE, 0, { "IBM866", "cp866", "866", "csIBM866", "ibm-866" } },
   { 2087, 775, 234, FALSE, 0, { "IBM775", "cp775", "csPC775Baltic", "ibm-775" } },
   { 2088, 21866, 235, FALSE, 0, { "KOI8-U", "csKOI8U", "ibm-1168" } },
   { 2089, 858, 236, FALSE, 0, { "IBM00858", "CCSID00858", "CP00858", "PC-Multilingual-850+euro", "csIBM00858" } },
   { 2090, 20924, 237, FALSE, 0, { "IBM00924", "CCSID00924", "CP00924", "ebcdic-Latin9--euro", "csIBM00924" } },
   { 2091, 1140, 238, FALSE, 0, { "IBM01140", "CCSID01140", "CP01140", "ebcdic-us-37+euro", "csIBM01140" } },
   { 2092, 1141, 239, FALSE, 0, { "IBM01141", "CCSID01141", "CP01141", "ebcdic-de-273+euro", "csIBM01141" } },
   { 2093, 1142, 240, FALSE, 0, { "IBM01142", "CCSID01142", "CP01142", "ebcdic-dk-277+euro", "ebcdic-no-277+euro", "csIBM01142" } },
   { 2094, 1143, 241, FALSE, 0, { "IBM01143", "CCSID01143", "CP01143", "ebcdic-fi-278+euro", "ebcdic-se-278+euro", "csIBM01143" } },
   { 2095, 1144, 242, FALSE, 0, { "IBM01144", "CCSID01144", "CP01144", "ebcdic-it-280+euro", "csIBM01144" } },
   { 2096, 1145, 243, FALSE, 0, { "IBM01145", "CCSID01145", "CP01145", "ebcdic-es-284+euro", "csIBM01145" } },
   { 2097, 1146, 244, FALSE, 0, { "IBM01146", "CCSID01146", "CP01146", "ebcdic-gb-285+euro", "csIBM01146" } },
   { 2098, 1147, 245, FALSE, 0, { "IBM01147", "CCSID01147", "CP01147", "ebcdic-fr-297+euro", "csIBM01147" } },
   { 2099, 1148, 246, FALSE, 0, { "IBM01148", "CCSID01148", "CP01148", "ebcdic-international-500+euro", "csIBM01148" } },
   { 2100, 1149, 247, FALSE, 0, { "IBM01149", "CCSID01149", "CP01149", "ebcdic-is-871+euro", "csIBM01149" } },
   { 2101, -1, 23, FALSE, 0, { "Big5-HKSCS", "csBig5HKSCS", "ibm-1375_P100-2008", "ibm-1375", "big5hk", "HKSCS-BIG5" } },
   { 2102, 1047, 248, FALSE, 0, { "IBM1047", "IBM-1047", "csIBM1047" } },
   { 2103, -1, 249, FALSE, 0, { "PTCP154", "csPTCP154", "PT154", "CP154", "Cyrillic-Asian" } },
   { 2104, -1, 250, FALSE, 0, { "Amiga-1251", "Ami1251", "Amiga1251", "Ami-1251", "csAmiga1251" } },
   { 2105, -1, 251, FALSE, 0, { "KOI7-switched", "csKOI7switched" } },
   { 2106, -1, 252, FALSE, 0, { "BRF", "csBRF" } },
   { 2107, -1, 253, FALSE, 0, { "TSCII", "csTSCII" } },
   { 2250, 1250, 34, TRUE, 0, { "windows-1250", "cswindows1250", "ibm-5346_P100-1998", "ibm-5346", "cp1250" } },
   { 2251, 1251, 35, TRUE, 0, { "windows-1251", "cswindows1251", "ibm-5347_P100-1998", "ibm-5347", "cp1251", "ANSI1251" } },
   { 2252, 1252, 36, TRUE, 0, { "windows-1252", "ibm-5348_P100-1997", "ibm-5348", "cp1252" } },
   { 2253, 1253, 37, TRUE, 0, { "windows-1253", "cswindows1253", "ibm-5349_P100-1998", "ibm-5349", "cp1253" } },
   { 2254, 1254, 38, TRUE, 0, { "windows-1254", "cswindows1254", "ibm-5350_P100-1998", "ibm-5350", "cp1254" } },
   { 2255, 1255, 39, TRUE, 0, { "windows-1255", "cswindows1255", "ibm-9447_P100-2002", "ibm-9447", "cp1255" } },
   { 2256, 1256, 40, TRUE, 0, { "windows-1256", "cswindows1256", "ibm-9448_X100-2005", "ibm-9448", "cp1256", "x-windows-1256S" } },
   { 2257, 1257, 41, TRUE, 0, { "windows-1257", "cswindows1257", "ibm-9449_P100-2002", "ibm-9449", "cp1257" } },
   { 2258, 1258, 42, TRUE, 0, { "windows-1258", "cswindows1258", "ibm-5354_P100-1998", "ibm-5354", "cp1258" } },
   { 2259, -1, 254, TRUE, 0, { "TIS-620", "csTIS620", "ISO-8859-11", "windows-874-2000", "MS874", "x-windows-874" } },
   { -1, -1, 255, FALSE, 0, { "ASMO-449+" } },
   { -1, 709, 256, FALSE, 0, { "Windows-709" } },
   { -1, 710, 257, FALSE, 0, { "Windows-710" } },
   { -1, 720, 258, FALSE, 0, { "Windows-720" } },
   { -1, 737, 259, FALSE, 0, { "Windows-737" } },
   { -1, 875, 260, FALSE, 0, { "Windows-875" } },
   { -1, 1361, 261, FALSE, 0, { "Windows-1361" } },
   { -1, 10000, 262, FALSE, 0, { "Windows-10000" } },
   { -1, 10001, 263, FALSE, 0, { "Windows-10001" } },
   { -1, 10002, 264, FALSE, 0, { "Windows-10002" } },
   { -1, 10003, 265, FALSE, 0, { "Windows-10003" } },
   { -1, 10004, 266, FALSE, 0, { "Windows-10004" } },
   { -1, 10005, 267, FALSE, 0, { "Windows-10005" } },
   { -1, 10006, 268, FALSE, 0, { "Windows-10006" } },
   { -1, 10007, 269, FALSE, 0, { "Windows-10007" } },
   { -1, 10008, 270, FALSE, 0, { "Windows-10008" } },
   { -1, 10010, 271, FALSE, 0, { "Windows-10010" } },
   { -1, 10017, 272, FALSE, 0, { "Windows-10017" } },
   { -1, 10021, 273, FALSE, 0, { "Windows-10021" } },
   { -1, 10029, 274, FALSE, 0, { "Windows-10029" } },
   { -1, 10079, 275, FALSE, 0, { "Windows-10079" } },
   { -1, 10081, 276, FALSE, 0, { "Windows-10081" } },
   { -1, 10082, 277, FALSE, 0, { "Windows-10082" } },
   { -1, 20000, 278, FALSE, 0, { "Windows-20000" } },
   { -1, 20001, 279, FALSE, 0, { "Windows-20001" } },
   { -1, 20002, 280, FALSE, 0, { "Windows-20002" } },
   { -1, 20003, 281, FALSE, 0, { "Windows-20003" } },
   { -1, 20004, 282, FALSE, 0, { "Windows-20004" } },
   { -1, 20005, 283, FALSE, 0, { "Windows-20005" } },
   { -1, 20105, 284, FALSE, 0, { "Windows-20105" } },
   { -1, 20106, 285, FALSE, 0, { "Windows-20106" } },
   { -1, 20107, 286, FALSE, 0, { "Windows-20107" } },
   { -1, 20108, 287, FALSE, 0, { "Windows-20108" } },
   { -1, 20269, 288, FALSE, 0, { "Windows-20269" } },
   { -1, 20833, 289, FALSE, 0, { "Windows-20833" } },
   { -1, 20949, 290, FALSE, 0, { "Windows-20949" } },
   { -1, 21027, 291, FALSE, 0, { "Windows-21027" } },
   { -1, 29001, 292, FALSE, 0, { "Windows-29001" } },
   { -1, 38598, 293, FALSE, 0, { "Windows-38598" } },
   { -1, 50221, 294, FALSE, 0, { "Windows-50221" } },
   { -1, 50222, 295, FALSE, 0, { "Windows-50222" } },
   { -1, 50229, 296, FALSE, 0, { "Windows-50229" } },
   { -1, 50930, 297, FALSE, 0, { "Windows-50930" } },
   { -1, 50931, 298, FALSE, 0, { "Windows-50931" } },
   { -1, 50933, 299, FALSE, 0, { "Windows-50933" } },
   { -1, 50935, 300, FALSE, 0, { "Windows-50935" } },
   { -1, 50936, 301, FALSE, 0, { "Windows-50936" } },
   { -1, 50937, 302, FALSE, 0, { "Windows-50937" } },
   { -1, 50939, 303, FALSE, 0, { "Windows-50939" } },
   { -1, 51936, 304, FALSE, 0, { "Windows-51936" } },
   { -1, 51950, 305, FALSE, 0, { "Windows-51950" } },
   { -1, 57002, 306, TRUE, 0, { "Windows-57002", "x-iscii-de", "iscii-dev", "x-ISCII91", "ibm-4902" } },
   { -1, 57003, 307, TRUE, 0, { "Windows-57003", "x-iscii-be", "iscii-bng" } },
   { -1, 57004, 308, TRUE, 0, { "Windows-57004", "x-iscii-ta", "iscii-tml" } },
   { -1, 57005, 309, TRUE, 0, { "Windows-57005", "x-iscii-te", "iscii-tlg" } },
   { -1, 57006, 310, TRUE, 0, { "Windows-57006", "x-iscii-as" } },
   { -1, 57007, 311, TRUE, 0, { "Windows-57007", "x-iscii-or", "iscii-ori" } },
   { -1, 57008, 312, TRUE, 0, { "Windows-57008", "x-iscii-ka", "iscii-knd" } },
   { -1, 57009, 313, TRUE, 0, { "Windows-57009", "x-iscii-ma", "iscii-mlm" } },
   { -1, 57010, 314, TRUE, 0, { "Windows-57010", "x-iscii-gu", "iscii-guj" } },
   { -1, 57011, 315, TRUE, 0, { "Windows-57011", "x-iscii-pa", "iscii-gur" } },
};

// Stops the build when a row is added or lost without this number being changed as well. The loops
// and NormalizedTable take their size from the array itself, so this is the one place where the
// row count is written out.
static_assert(ARRAYSIZE(xRef) == 319, "the encoding table has 319 rows");

// Holds the encoding of the process once Unicode_GetCurrentEncoding has worked it out.
// STRING_ENCODING_UNKNOWN doubles as "not computed yet", so a code set that can't be recognised is
// never really cached: each later call looks it up again and, when no row matches, logs again.
std::atomic<int> cachedCurrentEncoding{STRING_ENCODING_UNKNOWN};

/* Letters and digits only, lower case, into out (at least strlen(name) + 1 bytes). */
void
UnicodeNormalizeInto(const char *name, char *out)
{
   // Characters are only dropped or replaced one for one, so the output is never longer than the
   // input, and a buffer of strlen(name) + 1 is enough even when nothing is dropped.
   char *o = out;

   // Read as unsigned char because isalnum and tolower are defined only for that range and EOF; a
   // plain char with the top bit set could be negative.
   for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; p++) {
      // Skipping punctuation makes spelling variants equal: "UTF-8", "utf_8" and "Utf8" all become
      // utf8. The same step removes separators between numbers, so "ISO_8859-1:1987" becomes
      // iso885911987 and matches only where the year is listed as part of a name.
      if (isalnum(*p)) {
         *o++ = (char)tolower(*p);
      }
   }
   *o = '\0';
}

/* Normalised names of every row, computed once; the table itself is constant. */
struct NormalizedTable {
   // Laid out like xRef: names[r][n] is the stripped form of xRef[r].names[n]. A hit at row r can
   // therefore be turned into an encoding by reading row r of the table.
   char *names[ARRAYSIZE(xRef)][21];

   // Strips every name in the table up front, with one allocation per name, so that a look-up only
   // has to strip its own argument and compare strings. The pointers are written here and only
   // read afterwards.
   NormalizedTable()
   {
      for (size_t r = 0; r < ARRAYSIZE(xRef); r++) {
         for (size_t n = 0; n < 21; n++) {
            const char *name = xRef[r].names[n];

            // Set before the test so that unused slots hold NULL. The object is created with new
            // and has no other initialisation for this array, and the search in UnicodeIANALookup
            // relies on NULL to know where a row ends.
            names[r][n] = NULL;
            if (name != NULL) {
               // Sized from the original spelling, which is an upper bound for the stripped one;
               // "ISO-8859-1" takes 11 bytes though iso88591 needs only 9.
               names[r][n] = (char *)Util_SafeMalloc(strlen(name) + 1);
               UnicodeNormalizeInto(name, names[r][n]);
            }
         }
      }
   }
};

// Builds the stripped table on the first call, which pays for the whole table; later calls return
// the same object.
const NormalizedTable &
UnicodeNormalizedTable()
{
   // C++ runs the initialiser of a function-level static exactly once, even when several threads
   // arrive together, so no lock is needed. Because the object is held by pointer and never
   // deleted, look-ups made while other static objects are being destroyed at exit still find it
   // intact.
   static const NormalizedTable *table = new NormalizedTable();   // lives as long as the process
   return *table;
}

} // namespace

// Gives callers the same stripped form that the look-up compares, in a new buffer that they must
// free. The name must not be NULL.
extern "C" char *
UnicodeNormalizeEncodingName(const char *name)
{
   char *out = (char *)Util_SafeMalloc(strlen(name) + 1);

   UnicodeNormalizeInto(name, out);
   return out;
}

// Finds the encoding for a name in two stages: first by code page for "windows-" followed by
// digits, then by stripped name over the whole table. STRING_ENCODING_UNKNOWN is returned both for
// a name nobody lists and for a row marked unsupported; only the first case is logged. The name
// must not be NULL.
extern "C" UnicodeEncoding
UnicodeIANALookup(const char *name)
{
   const NormalizedTable &norm = UnicodeNormalizedTable();
   // Avoids an allocation for ordinary names. The strict comparison leaves room for the
   // terminator: 63 characters still use this array, and 64 or more go to the heap.
   char small[64];
   char *key = strlen(name) < sizeof small ? small : (char *)Util_SafeMalloc(strlen(name) + 1);
   UnicodeEncoding result = STRING_ENCODING_UNKNOWN;
   bool found = false;

   UnicodeNormalizeInto(name, key);

   // The code page takes precedence over the alias lists. "windows-932" is listed as a name in the
   // Windows-31J row, but code page 932 belongs to Shift_JIS, so the answer is 27 and not 171. The
   // prefix is compared with case, and the rest must be digits to the end: "Windows-57002" and
   // "windows-936-2000" both skip this stage and are found by name.
   if (strncmp(name, "windows-", 8) == 0 && name[8] != '\0' &&
       strspn(name + 8, "0123456789") == strlen(name + 8)) {
      // The text is known to be digits only, so no error check is needed; a number too large for
      // long is clamped to the maximum and matches no code page.
      long cp = strtol(name + 8, NULL, 10);

      for (size_t r = 0; r < ARRAYSIZE(xRef); r++) {
         if (xRef[r].winCodePage == cp) {
            // The code page settles the matter even when the row is unsupported. "windows-850"
            // finds the IBM850 row, gives STRING_ENCODING_UNKNOWN and sets found, so neither the
            // name search nor the log message follows. A code page that no row has leaves found
            // unset, and the name search gets its turn.
            result = xRef[r].isSupported ? xRef[r].encoding : STRING_ENCODING_UNKNOWN;
            found = true;
            break;
         }
      }
   }
   // Skipped entirely once the code page stage has an answer. Otherwise rows are tried from the
   // top and the first one with a matching name decides, whatever later rows contain: "Latin-9"
   // occurs in two rows, and the one with code page 28605 is reached first.
   for (size_t r = 0; !found && r < ARRAYSIZE(xRef); r++) {
      // The bound is tested before the slot is read, so a row with all 21 names filled would not
      // run into the next row.
      for (size_t n = 0; n < 21 && norm.names[r][n] != NULL; n++) {
         if (strcmp(norm.names[r][n], key) == 0) {
            result = xRef[r].isSupported ? xRef[r].encoding : STRING_ENCODING_UNKNOWN;
            found = true;
            // Leaves only the loop over names; the outer loop ends because its condition tests
            // found.
            break;
         }
      }
   }
   // Prints the name as the caller wrote it, not the stripped key, so the message shows what was
   // really asked for.
   if (!found) {
      Log("%s: Did not find an IANA match for encoding \"%s\"\n", "UnicodeIANALookup", name);
   }
   // The key is on the heap only for long names, and comparing with the array tells the two cases
   // apart.
   if (key != small) {
      free(key);
   }
   return result;
}

// The cast turns negative values into very large ones, so a single comparison checks both ends of
// the range: -1 becomes 4294967295 and fails. This is a range check only; it does not look in the
// table or at isSupported, so a value that passes may still be one that name look-ups refuse to
// return.
extern "C" Bool
Unicode_IsEncodingValid(UnicodeEncoding encoding)
{
   return (unsigned int)encoding <= STRING_ENCODING_MAX_SPECIFIED;
}

// Returns the encoding that belongs to the code set reported by CodeSet_GetCurrentCodeSet. Once a
// known value is stored it is kept for the life of the process, so a later change of code set is
// not noticed. The result can be STRING_ENCODING_UNKNOWN if the code set's name is unlisted or its
// row is unsupported.
extern "C" UnicodeEncoding
Unicode_GetCurrentEncoding(void)
{
   // Relaxed order is enough because the integer is all that is shared; no other data is published
   // through it. A thread that still sees the old value merely repeats the look-up.
   int enc = cachedCurrentEncoding.load(std::memory_order_relaxed);

   if (enc == STRING_ENCODING_UNKNOWN) {
      /* Concurrent first uses compute and store the same value. */
      enc = UnicodeIANALookup(CodeSet_GetCurrentCodeSet());
      cachedCurrentEncoding.store(enc, std::memory_order_relaxed);
   }
   return enc;
}

// Replaces only the default marker; other values, including unknown ones, come back unchanged.
// Code that switches on an encoding has to call this first, or the default marker would match none
// of the concrete cases. Resolving twice does no harm, so helpers can do it again for themselves.
extern "C" UnicodeEncoding
Unicode_ResolveEncoding(UnicodeEncoding encoding)
{
   return encoding == STRING_ENCODING_DEFAULT ? Unicode_GetCurrentEncoding() : encoding;
}

// Returns a pointer into the constant table, so the caller must not free it and it stays valid.
// The default marker is resolved first and therefore yields the name of the current encoding.
// These names also reach the generic converter, so changing the first name in a row changes what
// the converter is asked for.
extern "C" const char *
Unicode_EncodingEnumToName(UnicodeEncoding encoding)
{
   encoding = Unicode_ResolveEncoding(encoding);
   for (size_t r = 0; r < ARRAYSIZE(xRef); r++) {
      if (xRef[r].encoding == encoding) {
         // The first row with the value wins. For 20 that is the row with code page 28605, which
         // gives "ISO-8859-15"; the names in a later row with the same value serve only as extra
         // ways to look it up.
         return xRef[r].names[xRef[r].preferredMime];
      }
   }
   // Every value passed in is expected to have a row, so there is no NULL result for callers to
   // handle. An encoding from UnicodeIANALookup must be compared with STRING_ENCODING_UNKNOWN
   // before its name is asked for. The number is logged first, so that the message survives when
   // execution stops on the next line.
   Log("%s: Unknown encoding %d.\n", "Unicode_EncodingEnumToName", encoding);
   NOT_REACHED();
}
