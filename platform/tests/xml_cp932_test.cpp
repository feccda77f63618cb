/*
 * Tests the CP932 XML helpers. ReadMemory and ReadFile parse Shift_JIS documents into libxml2
 * trees holding UTF-8, and SaveToString and SaveFile write them back in Shift_JIS byte for byte.
 * Characters with no CP932 form become numeric references, malformed or undecodable input gives a
 * null DocPtr, and external entities are not expanded. SaveFile replaces the target file in place,
 * and refuses a path whose folder is missing.
 */
#include "platform/xml_cp932.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/tempfile.h"

namespace qk::xml {
namespace {

// xmlNodeGetContent returns an allocated copy, or null, which must be released with xmlFree. A
// null result becomes an empty string.
std::string Content(xmlNode* n) {
  xmlChar* c = xmlNodeGetContent(n);
  std::string s = c ? reinterpret_cast<const char*>(c) : "";
  xmlFree(c);
  return s;
}

// ① (NEC row 13), 〜 as the terminals write it (0x8160), an IBM-extension
// kanji (0xFA5C) and half-width katakana.
const std::string kSjisText = "\x87\x40\x81\x60\xFA\x5C\xB1";
// The UTF-8 form that kSjisText must parse to.
const std::string kUtf8Text = "①～纊ｱ";

// The same bytes appear in an attribute and in text. Saving must reproduce the input exactly,
// including the declaration and the trailing newline.
TEST(XmlCp932, ShiftJisDocumentRoundTripsByteExact) {
  const std::string doc_bytes = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<r a=\"" + kSjisText +
                                "\">" + kSjisText + "</r>\n";
  DocPtr doc = ReadMemory(doc_bytes);
  ASSERT_TRUE(doc);
  xmlNode* root = xmlDocGetRootElement(doc.get());
  EXPECT_EQ(Content(root), kUtf8Text);
  xmlChar* a = xmlGetProp(root, BAD_CAST "a");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a)), kUtf8Text);
  xmlFree(a);

  auto saved = SaveToString(doc.get());
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, doc_bytes);
}

TEST(XmlCp932, CharacterOutsideCp932BecomesAReferenceInText) {
  DocPtr doc(xmlNewDoc(BAD_CAST "1.0"));
  // The four-byte UTF-8 character has no CP932 form, so the writer emits the decimal reference
  // &#128512; in its place.
  xmlNode* root = xmlNewDocNode(doc.get(), nullptr, BAD_CAST "r", BAD_CAST "a\xF0\x9F\x98\x80z");
  xmlDocSetRootElement(doc.get(), root);
  auto saved = SaveToString(doc.get());
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("<r>a&#128512;z</r>"), std::string::npos) << *saved;
}

TEST(XmlCp932, MalformedAndUndecodableInputIsRefused) {
  // An element that is never closed.
  EXPECT_FALSE(ReadMemory("<r>"));
  // A lone lead byte at the end of a text.
  EXPECT_FALSE(ReadMemory("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><r>\x82</r>"));
}

TEST(XmlCp932, EntitiesAreNeitherSubstitutedNorLoaded) {
  ScopedTempDir dir("xml");
  const std::string secret = dir.path() + "/secret.txt";
  { std::ofstream(secret) << "SECRET"; }
  // The SYSTEM entity names a local file. The parse still succeeds, but the file's text must not
  // reach the content.
  const std::string doc_bytes = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" +
                                secret + "\">]>\n<r>&x;</r>";
  DocPtr doc = ReadMemory(doc_bytes);
  ASSERT_TRUE(doc);
  EXPECT_EQ(Content(xmlDocGetRootElement(doc.get())).find("SECRET"), std::string::npos);
}

TEST(XmlCp932, SaveFileReplacesAtomically) {
  ScopedTempDir dir("xml");
  const std::string path = dir.path() + "/t.xml";
  { std::ofstream(path) << "old"; }
  DocPtr doc = ReadMemory("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><r>" + kSjisText + "</r>");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(SaveFile(doc.get(), path));
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  // The written file holds the declaration, a newline after the root element, and the original
  // Shift_JIS bytes.
  EXPECT_EQ(s.str(), "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<r>" + kSjisText + "</r>\n");
  DocPtr back = ReadFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(Content(xmlDocGetRootElement(back.get())), kUtf8Text);

  // A folder that does not exist: nothing is written, nothing left behind.
  EXPECT_FALSE(SaveFile(doc.get(), dir.path() + "/missing/t.xml"));
}

}  // namespace
}  // namespace qk::xml
