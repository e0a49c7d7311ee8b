#include "base/xml.h"

#include <gtest/gtest.h>

namespace tavrel::base {
namespace {

TEST(Xml, LocalNamesIgnoreThePrefix) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string("<s:Envelope xmlns:s='x'><Body/><!--c--></s:Envelope>"));
  const pugi::xml_node envelope = doc.first_child();
  EXPECT_EQ(XmlLocalName(envelope), "Envelope");
  EXPECT_TRUE(IsXmlElement(envelope, "Envelope"));
  EXPECT_FALSE(IsXmlElement(envelope, "s:Envelope"));
  EXPECT_TRUE(IsXmlElement(envelope.first_child(), "Body"));
  EXPECT_FALSE(IsXmlElement(envelope.last_child(), ""));  // a comment is no element
}

TEST(Xml, EscapesTheFiveSpecialCharacters) {
  EXPECT_EQ(EscapeXmlText("Tav<&'\">"), "Tav&lt;&amp;&#39;&#34;&gt;");
  EXPECT_EQ(EscapeXmlText("caf\xc3\xa9"), "caf\xc3\xa9");
}

}  // namespace
}  // namespace tavrel::base
