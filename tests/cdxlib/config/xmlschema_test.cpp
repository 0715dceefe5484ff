#include "cdxlib/config/xmlschema.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <libxml/parser.h>
#include <libxml/xmlschemas.h>

#include "base/memory/typedmem.h"
#include "base/structs/structs_item.h"
#include "cdxlib/records/chanconfig.h"
#include "cdxlib/config/cfgtypes.h"
#include "cdxlib/config/chantypes.h"
#include "cdxlib/config/extdll.h"
#include "platform/error.h"
#include "support/file_text.h"

namespace {

const std::string kExtDir = std::string(CDX_BIN_DIR) + "/../extlibs";

using testsupport::ReadFile;

using testsupport::Exists;

// A fresh configuration root under the test's own instance root.
std::string MakeRoot(const char* name) {
  const std::string root = std::string(getenv("CDXPLAT_ROOT")) + "/" + name;
  mkdir(root.c_str(), 0777);
  return root;
}

std::string MakeDir(const std::string& root, const char* device) {
  const std::string dir = root + "/" + device;
  mkdir(dir.c_str(), 0777);
  return dir;
}

// Errors of libxml2's schema parser and validator, collected.
void Collect(void* ctx, xmlErrorPtr error) {
  auto* out = static_cast<std::string*>(ctx);
  if (error && error->message) *out += error->message;
}

// "" when the schema compiles and the document validates against it; else
// what the parser or the validator said (prefixed "schema: " for the former).
std::string Validate(const std::string& xsdPath, const std::string& xmlPath) {
  std::string errors;
  xmlSchemaParserCtxtPtr pc = xmlSchemaNewParserCtxt(xsdPath.c_str());
  xmlSchemaSetParserStructuredErrors(pc, Collect, &errors);
  xmlSchemaPtr schema = xmlSchemaParse(pc);
  xmlSchemaFreeParserCtxt(pc);
  if (!schema) return "schema: " + errors;
  if (xmlPath.empty()) {
    xmlSchemaFree(schema);
    return "";
  }
  xmlDocPtr doc = xmlReadFile(xmlPath.c_str(), nullptr, XML_PARSE_NONET);
  if (!doc) {
    xmlSchemaFree(schema);
    return "document does not parse";
  }
  xmlSchemaValidCtxtPtr vc = xmlSchemaNewValidCtxt(schema);
  xmlSchemaSetValidStructuredErrors(vc, Collect, &errors);
  const int r = xmlSchemaValidateDoc(vc, doc);
  xmlSchemaFreeValidCtxt(vc);
  xmlFreeDoc(doc);
  xmlSchemaFree(schema);
  return r == 0 ? "" : (errors.empty() ? "invalid" : errors);
}

std::string Compiles(const std::string& xsdPath) { return Validate(xsdPath, ""); }

std::string ItemText(const StructsType* type, const char* name, const void* value) {
  char* t = Structs_GetItemText(type, name, kStructsTagTemporary, value);
  EXPECT_NE(t, nullptr) << name;
  if (!t) return "";
  std::string s = t;
  TypedMem_Free(kStructsTagTemporary, t);
  return s;
}

// One element per leaf item of the value, with its text form, appended to
// parent: what the XML file writers put into a Channel, Config or Logger.
void AddItems(XmlDocument* doc, XmlNode* parent, const StructsType* type, const void* value) {
  char** names = nullptr;
  const int n = Structs_ListItemNames(type, value, &names, "test");
  ASSERT_GE(n, 0);
  for (int i = 0; i < n; ++i) {
    XmlNode* e = xml_OpenElement(doc, names[i], parent);
    xml_CreateAndAddTextNode(doc, ItemText(type, names[i], value).c_str(), e);
    xml_CloseElement(doc, e);
  }
  Structs_FreeItemNames(names, n, "test");
}

XmlNode* OpenFile(XmlDocument* doc, const char* root, const std::string& ns, const std::string& location) {
  xml_CreateAndAddPINode(doc, "xml", "version='1.0' encoding='UTF-8'");
  xml_CreateAndAddCommentNode(doc, kCfgXmlComment);
  XmlNode* r = xml_OpenElement(doc, root, nullptr);
  xml_CreateAndAddAttributeNode(doc, "xmlns:xsi", kXsiNamespace, r);
  xml_CreateAndAddAttributeNode(doc, "xmlns", ns.c_str(), r);
  xml_CreateAndAddAttributeNode(doc, "xsi:schemaLocation", location.c_str(), r);
  return r;
}

int SaveFile(XmlDocument* doc, XmlNode* root, const std::string& path) {
  xml_Indent(doc, root, 0);
  const int r = xml_Save(doc, path.c_str());
  const int32_t code = xml_GetError();
  xml_FreeDocument(doc);
  return r == 0 && code >= 0 ? 0 : -1;
}

// A channel file of the records, each through the channel type of its Type
// (with the hardware and extra types given for the kind, when any).
struct ChannelKindTypes {
  const StructsType* hw = nullptr;
  const StructsType* extra = nullptr;
};
std::string WriteChannelFile(const std::string& dir, int kind, const std::vector<ChannelConfig>& records,
                             ChannelKindTypes analog = {}, ChannelKindTypes digital = {},
                             const std::vector<std::vector<uint8_t>>& extras = {}) {
  XmlDocument* doc = xml_CreateDocument();
  XmlNode* root = OpenFile(doc, "Channels", Cfg_ChannelsNamespace(dir.c_str(), kind),
                           Cfg_ChannelsSchemaLocation(dir.c_str(), kind));
  for (size_t i = 0; i < records.size(); ++i) {
    const ChannelConfig& rec = records[i];
    const ChannelKindTypes& t = Chan_IsDigital(rec.Type) ? digital : analog;
    CfgChannelType ct;
    EXPECT_EQ(Cfg_BuildChannelType(&ct, rec.Type, t.hw), 0);
    XmlNode* ch = xml_OpenElement(doc, "Channel", root);
    xml_CreateAndAddAttributeNode(doc, "id", std::to_string(i + 1).c_str(), ch);
    AddItems(doc, ch, &ct.type, &rec);
    if (t.extra) AddItems(doc, ch, t.extra, extras.at(i).data());
    xml_CloseElement(doc, ch);
  }
  const std::string path = dir + "/" + Chan_KindName(kind) + ".xml";
  EXPECT_EQ(SaveFile(doc, root, path), 0) << xml_GetErrorText();
  return path;
}

ChannelConfig SampleChannel(uint8_t kind, int n) {
  ChannelConfig rec{};
  rec.Type = kind;
  const std::string tag = "TAG" + std::to_string(n) + "_ABCDEFGHIJK";
  Chan_SetTag(&rec, tag.c_str());
  Chan_SetDescription(&rec, "Description \xe9 with a CP1252 letter and more");
  Chan_SetFlagWord(&rec, 0xFFFFFFFFu);
  if (Chan_IsDigital(kind)) {
    strcpy(rec.digital.HighStateText, "ON");
    memset(rec.digital.AlarmText, 'A', sizeof rec.digital.AlarmText);  // full field
    rec.digital.ErrorAlarmDelay = 65535;
    rec.digital.Hardware[0] = 0xFF;
  } else {
    Chan_SetUnits(&rec, "m3/h");
    rec.analog.Gain = 0.1f;
    rec.analog.Offset = -3.5e-20f;
    rec.analog.HighAlarmLimit = 3.4e38f;
    rec.analog.HighAlarmPriority = 255;
    memset(rec.analog.LowAlarmText, 'L', sizeof rec.analog.LowAlarmText);
    rec.analog.Hardware[15] = 0xAB;
  }
  return rec;
}

std::string SchemaPath(const std::string& root, const std::string& name) { return root + "/SCHEMA/" + name + ".xsd"; }

// ---------------------------------------------------------------- exact texts

// One field of every family the schema writer knows, and some it does not.
struct Row {
  int8_t i8;
  uint16_t u16;
  int32_t i32;
  int32_t lng;
  int64_t i64;
  uint64_t u64;
  uint32_t h32;
  uint8_t b8;
  uint32_t b32;
  float f;
  double d;
  uint8_t kind;
  char* str;
  char fs[25];
  StructsData data;
  uint8_t fd[4];
  uint8_t flags[4];
  uint8_t tm[6];
  uint8_t per[6];
  char eol[3];
  char sep[3];
  char pw[257];
  char srv[1284];
  char bt[32];
  char lt[12];
  char st[7];
  uint8_t pair[2];
};

constinit const StructsType kOnOffBit = CfgType_BitFieldType(0, 3, cfg_ids_off_on);
constinit const StructsType kLinkTag = {12,
                                        "linktagnstring",
                                        STRUCTS_TYPE_PRIMITIVE,
                                        Structs_ZeroInit,
                                        Structs_ByteCopy,
                                        Structs_ByteEqual,
                                        Structs_FixedStringToText,
                                        Structs_FixedStringFromText,
                                        Structs_StringEncode,
                                        Structs_StringDecode,
                                        Structs_NoRelease,
                                        {StructsNum(0), StructsNum(0), StructsNum(0)}};
constinit const StructsType kSTime = {7,
                                      "stime",
                                      STRUCTS_TYPE_PRIMITIVE,
                                      Structs_ZeroInit,
                                      Structs_ByteCopy,
                                      Structs_ByteEqual,
                                      Structs_FixedStringToText,
                                      Structs_FixedStringFromText,
                                      Structs_StringEncode,
                                      Structs_StringDecode,
                                      Structs_NoRelease,
                                      {StructsNum(0), StructsNum(0), StructsNum(0)}};
constinit const StructsType kFs25 = Structs_FixedStringType(25);
constinit const StructsType kFd4 = Structs_FixedDataType(4);
constinit const StructsType kPairElem = Structs_FixedArrayType(&structs_type_uint8, 1, 2, "elem");

constinit const StructsField kRowFields[] = {STRUCTS_FIELD(Row, i8, "I8", structs_type_int8),
                                             STRUCTS_FIELD(Row, u16, "U16", structs_type_uint16),
                                             STRUCTS_FIELD(Row, i32, "I32", structs_type_int),
                                             STRUCTS_FIELD(Row, lng, "Long", structs_type_long),
                                             STRUCTS_FIELD(Row, i64, "I64", structs_type_int64),
                                             STRUCTS_FIELD(Row, u64, "U64", structs_type_uint64),
                                             STRUCTS_FIELD(Row, h32, "H32", structs_type_hint32),
                                             STRUCTS_FIELD(Row, b8, "B8", structs_type_boolean8_onoff),
                                             STRUCTS_FIELD(Row, b32, "B32", structs_type_boolean32),
                                             STRUCTS_FIELD(Row, f, "F", structs_type_float),
                                             STRUCTS_FIELD(Row, d, "D", structs_type_double),
                                             STRUCTS_FIELD(Row, kind, "Kind", structs_type_chan_kind8),
                                             STRUCTS_FIELD(Row, str, "Str", structs_type_string),
                                             STRUCTS_FIELD(Row, fs, "Fs", kFs25),
                                             STRUCTS_FIELD(Row, data, "Data", structs_type_data),
                                             STRUCTS_FIELD(Row, fd, "Fd", kFd4),
                                             StructsField{"Bit", &kOnOffBit, 0, offsetof(Row, flags)},
                                             STRUCTS_FIELD(Row, tm, "Time", cfg_type_time),
                                             STRUCTS_FIELD(Row, per, "Period", cfg_type_period),
                                             STRUCTS_FIELD(Row, eol, "Eol", cfg_type_eol),
                                             STRUCTS_FIELD(Row, sep, "Sep", cfg_type_sep),
                                             STRUCTS_FIELD(Row, pw, "Password", cfg_type_password),
                                             STRUCTS_FIELD(Row, srv, "Server", cfg_type_server),
                                             STRUCTS_FIELD(Row, bt, "Bounded", cfg_type_fixedtext32),
                                             STRUCTS_FIELD(Row, lt, "Link", kLinkTag),
                                             STRUCTS_FIELD(Row, st, "STime", kSTime),
                                             STRUCTS_FIELD(Row, pair, "Pair", kPairElem),
                                             STRUCTS_FIELD_END};
constinit const StructsType kRowType = Structs_StructureType(sizeof(Row), kRowFields);

// The chanconfignstring family needs a channel record around it.
struct TagRow {
  ChannelConfig rec;
};
constinit const StructsField kTagRowFields[] = {StructsField{"Tag", &cfg_type_chan_tag, 15, 0},
                                                StructsField{"Units", &cfg_type_chan_units, 8, 32}, STRUCTS_FIELD_END};
constinit const StructsType kTagRowType = Structs_StructureType(sizeof(TagRow), kTagRowFields);

std::string Element(const char* name, const std::string& restriction) {
  return "\t<xs:element name=\"" + std::string(name) + "\">\n\t\t<xs:simpleType>\n" + restriction +
         "\t\t</xs:simpleType>\n\t</xs:element>\n";
}
std::string Base(const char* base) { return "\t\t\t<xs:restriction base=\"" + std::string(base) + "\"/>\n"; }
std::string Facets(const std::vector<std::string>& facets) {
  std::string s = "\t\t\t<xs:restriction base=\"xs:string\">\n";
  for (const std::string& f : facets) s += "\t\t\t\t" + f + "\n";
  return s + "\t\t\t</xs:restriction>\n";
}
std::string MaxLength(int n) { return Facets({"<xs:maxLength value=\"" + std::to_string(n) + "\"/>"}); }
std::string Words(const std::vector<std::string>& words) {
  std::vector<std::string> f;
  for (const std::string& w : words) f.push_back("<xs:enumeration value=\"" + w + "\"/>");
  return Facets(f);
}

// The simple types written for a type, as the saved text between <Root>
// and </Root>.
std::string SimpleTypesText(const StructsType* type, int first, int maxCount) {
  XmlDocument* doc = xml_CreateDocument();
  XmlNode* root = xml_OpenElement(doc, "Root", nullptr);
  xml_CreateAndAddAttributeNode(doc, "xmlns:xs", kXsNamespace, root);
  EXPECT_EQ(xml_WriteSimpleTypes(doc, root, type, first, maxCount), 0) << xml_GetErrorText();
  xml_Indent(doc, root, 0);
  const std::string path = std::string(getenv("CDXPLAT_ROOT")) + "/types.xml";
  EXPECT_EQ(xml_Save(doc, path.c_str()), 0);
  xml_FreeDocument(doc);
  std::string text = ReadFile(path);
  const size_t open = text.find(">\n", text.find("<Root"));
  const size_t close = text.rfind("</Root>");
  return text.substr(open + 2, close - open - 2);
}

TEST(XmlSimpleTypes, ExactTextPerFamily) {
  const std::string expect =
      Element("I8", Base("xs:byte")) + Element("U16", Base("xs:unsignedShort")) + Element("I32", Base("xs:int")) +
      Element("Long", Base("xs:long")) + Element("I64", Base("xs:long")) + Element("U64", Base("xs:unsignedLong")) +
      Element("H32", Base("xs:string")) + Element("B8", Words({"Off", "On"})) +
      Element("B32", Words({"False", "True"})) + Element("F", Base("xs:float")) + Element("D", Base("xs:double")) +
      Element("Kind", Words({"AI", "DI", "AO", "DO", "CI"})) + Element("Str", Base("xs:string")) +
      Element("Fs", MaxLength(25)) + Element("Data", Base("xs:string")) + Element("Fd", MaxLength(8)) +
      Element("Bit", Words({"Off", "On"})) + Element("Time", MaxLength(19)) + Element("Period", MaxLength(19)) +
      Element("Eol", Base("xs:string")) + Element("Sep", Base("xs:string")) + Element("Password", Base("xs:string")) +
      Element("Server", Base("xs:string")) + Element("Bounded", MaxLength(32)) + Element("Link", MaxLength(12)) +
      Element("STime", MaxLength(9)) + Element("Pair.0", Base("xs:unsignedByte")) +
      Element("Pair.1", Base("xs:unsignedByte"));
  EXPECT_EQ(SimpleTypesText(&kRowType, 0, 0), expect);
  // First item and count.
  EXPECT_EQ(SimpleTypesText(&kRowType, 2, 2), Element("I32", Base("xs:int")) + Element("Long", Base("xs:long")));
  EXPECT_EQ(SimpleTypesText(&kTagRowType, 0, 0), Element("Tag", MaxLength(15)) + Element("Units", MaxLength(8)));
  // The digital channel's state flags read Low/High.
  EXPECT_EQ(SimpleTypesText(&cfg_type_digital_channel, 11, 1), Element("EventState", Words({"Low", "High"})));
}

TEST(XmlSimpleTypes, AFailureNamesTheItemAndStops) {
  XmlDocument* doc = xml_CreateDocument();
  XmlNode* root = xml_OpenElement(doc, "Root", nullptr);
  // A name with a character XML cannot hold: the DOM refuses it.
  static constinit const StructsField badFields[] = {StructsField{"Good", &structs_type_uint8, 1, 0},
                                                     StructsField{"Bad\x01name", &structs_type_uint8, 1, 1},
                                                     StructsField{"Never", &structs_type_uint8, 1, 2},
                                                     STRUCTS_FIELD_END};
  static constinit const StructsType bad = Structs_StructureType(3, badFields);
  EXPECT_EQ(xml_WriteSimpleTypes(doc, root, &bad, 0, 0), -1);
  EXPECT_LT(xml_GetError(), 0);
  EXPECT_EQ(std::string(xml_GetErrorMessage()).rfind("<Bad\x01name> xml_CreateAndAddAttributeNode", 0), 0u)
      << xml_GetErrorMessage();
  xml_FreeDocument(doc);
}

// ---------------------------------------------------------------- names

TEST(XmlSchemaNames, NamespacesLocationsAndDirectories) {
  EXPECT_EQ(Cfg_XmlDeviceType("/cfg/CURRENT_CONFIG/PLC5AB_3"), "PLC5A");
  EXPECT_EQ(Cfg_XmlDeviceType("C:\\cfg\\df1_a_2\\"), "df1_a");
  EXPECT_EQ(Cfg_XmlDeviceType("/cfg/calc12_1"), "calc1");  // no folding here: the first five characters
  EXPECT_EQ(Cfg_ChannelsNamespace("/r/PLC5_1", 3), std::string(kCfgXmlNamespaceBase) + "/PLC5_do");
  EXPECT_EQ(Cfg_ChannelsSchemaLocation("/r/PLC5_1", 0),
            std::string(kCfgXmlNamespaceBase) + "/PLC5_ai ../SCHEMA/PLC5_ai.xsd");
  EXPECT_EQ(Cfg_DeviceSchemaLocation("/r/PLC5_1"), std::string(kCfgXmlNamespaceBase) + "/PLC5 ../SCHEMA/PLC5.xsd");
  EXPECT_EQ(Cfg_LoggerSchemaLocation("standard1"),
            std::string(kCfgXmlNamespaceBase) + "/standard1 ../SCHEMA/standard1.xsd");
  EXPECT_EQ(Cfg_SchemaDir("/r/CURRENT_CONFIG/PLC5_1"), "/r/CURRENT_CONFIG/SCHEMA");
  EXPECT_EQ(Cfg_SchemaDir("/r/CURRENT_CONFIG/PLC5_1//"), "/r/CURRENT_CONFIG/SCHEMA");
  EXPECT_EQ(Cfg_SchemaDir("C:\\r\\LOGGERS"), "C:\\r/SCHEMA");
  EXPECT_EQ(Cfg_SchemaDir("/PLC5_1"), "/SCHEMA");
  EXPECT_EQ(Cfg_SchemaDir("PLC5_1"), "");
  EXPECT_EQ(Cfg_SchemaDir(""), "");
  EXPECT_EQ(Cfg_SchemaDir(nullptr), "");
}

// ---------------------------------------------------------------- channel schemas

class ChannelSchema : public ::testing::Test {
 protected:
  void SetUp() override { setenv("CDX_BIN", "/nonexistent", 1); }
};

TEST_F(ChannelSchema, EveryKindCompilesAndItsFilesValidate) {
  const std::string root = MakeRoot("plain");
  const std::string dir = MakeDir(root, "PLC5_1");
  for (int kind = kKindAI; kind <= kKindCI; ++kind) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(Cfg_WriteChannelsSchema(dir.c_str(), kind, 3, 1), 0) << xml_GetErrorText();
    const std::string xsd = SchemaPath(root, std::string("PLC5_") + Chan_KindName(kind));
    ASSERT_TRUE(Exists(xsd));
    ASSERT_EQ(Compiles(xsd), "");
    const std::vector<ChannelConfig> records = {SampleChannel(static_cast<uint8_t>(kind), 1),
                                                SampleChannel(static_cast<uint8_t>(kind), 2), ChannelConfig{}};
    std::vector<ChannelConfig> fixed = records;
    fixed[2].Type = static_cast<uint8_t>(kind);  // a zero record of the kind
    EXPECT_EQ(Validate(xsd, WriteChannelFile(dir, kind, fixed)), "");
    // maxOccurs is the channel count: a fourth channel is one too many.
    fixed.push_back(fixed[0]);
    EXPECT_NE(Validate(xsd, WriteChannelFile(dir, kind, fixed)), "");
  }
}

TEST_F(ChannelSchema, ExactLayoutOfOneKind) {
  const std::string root = MakeRoot("layout");
  const std::string dir = MakeDir(root, "PLC5_1");
  ASSERT_EQ(Cfg_WriteChannelsSchema(dir.c_str(), kKindDI, 2, 1), 0);
  const std::string text = ReadFile(SchemaPath(root, "PLC5_di"));
  const std::string ns = std::string(kCfgXmlNamespaceBase) + "/PLC5_di";
  EXPECT_EQ(text.substr(0, text.find("\t<xs:group")),
            "<?xml version='1.0' encoding='UTF-8' standalone='yes'?>\n"
            "<!--Created Automatically by Hexaplan.-->\n"
            "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:PLC5_di=\"" +
                ns + "\" targetNamespace=\"" + ns + "\" elementFormDefault=\"qualified\">\n");
  // The group holds the items from the tenth on; the channel the first nine.
  EXPECT_NE(text.find(
                "\t<xs:group name=\"Channel_d\">\n\t\t<xs:sequence>\n\t\t\t<xs:element name=\"AlarmDriveCommon\">"),
            std::string::npos);
  EXPECT_NE(text.find("\t<xs:element name=\"Channels\">\n\t\t<xs:complexType>\n"
                      "\t\t\t<xs:sequence minOccurs=\"1\" maxOccurs=\"2\">\n"
                      "\t\t\t\t<xs:element name=\"Channel\">\n\t\t\t\t\t<xs:complexType>\n"
                      "\t\t\t\t\t\t<xs:sequence>\n\t\t\t\t\t\t\t<xs:element name=\"Tag\">"),
            std::string::npos);
  EXPECT_NE(text.find("\t\t\t\t\t\t\t<xs:sequence>\n\t\t\t\t\t\t\t\t<xs:group ref=\"PLC5_di:Channel_d\"/>\n"
                      "\t\t\t\t\t\t\t</xs:sequence>\n\t\t\t\t\t\t</xs:sequence>\n"
                      "\t\t\t\t\t\t<xs:attribute name=\"id\" type=\"xs:integer\" use=\"required\"/>\n"),
            std::string::npos);
  EXPECT_EQ(text.find("Channel_a"), std::string::npos);
  EXPECT_EQ(text.find("<xs:choice"), std::string::npos);
  // The Channel element holds exactly the nine shared items.
  const size_t from = text.find("name=\"Channel\"");
  const std::string channel = text.substr(from, text.find("<xs:group ref", from) - from);
  int items = 0;
  for (size_t at = channel.find("<xs:element name="); at != std::string::npos;
       at = channel.find("<xs:element name=", at + 1))
    ++items;
  EXPECT_EQ(items, 9);
  // Both variants are the same for one kind.
  ASSERT_EQ(Cfg_WriteChannelsSchema(dir.c_str(), kKindDI, 2, 0), 0);
  EXPECT_EQ(ReadFile(SchemaPath(root, "PLC5_di")), text);
}

TEST_F(ChannelSchema, ChannelElementsOutsideTheSchemaAreRefused) {
  const std::string root = MakeRoot("strict");
  const std::string dir = MakeDir(root, "PLC5_1");
  ASSERT_EQ(Cfg_WriteChannelsSchema(dir.c_str(), kKindAI, 5, 1), 0);
  const std::string xsd = SchemaPath(root, "PLC5_ai");
  // A word that is not in the flag table, a tag too long, a channel without id.
  const std::string path = dir + "/ai.xml";
  const std::string good = ReadFile(WriteChannelFile(dir, kKindAI, {SampleChannel(kKindAI, 1)}));
  ASSERT_EQ(Validate(xsd, path), "");
  struct Case {
    std::string from, to;
  } cases[] = {{"<Enable>On</Enable>", "<Enable>on</Enable>"},
               {"<Tag>TAG1_ABCDEFGHIJ</Tag>", "<Tag>TAG1_ABCDEFGHIJK</Tag>"},
               {"<Channel id=\"1\">", "<Channel>"},
               {"<Gain>", "<Gain>x"},
               {"<HighAlarmPriority>255</HighAlarmPriority>", "<HighAlarmPriority>256</HighAlarmPriority>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    std::string bad = good;
    const size_t at = bad.find(c.from);
    ASSERT_NE(at, std::string::npos);
    bad.replace(at, c.from.size(), c.to);
    std::ofstream(path, std::ios::binary) << bad;
    EXPECT_NE(Validate(xsd, path), "");
  }
}

TEST_F(ChannelSchema, WithoutAParentDirectory) {
  errno = 0;
  EXPECT_EQ(Cfg_WriteChannelsSchema("PLC5_1", kKindAI, 2, 1), -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_EQ(plat::GetLastError(), 1465u);
  EXPECT_NE(std::string(xml_GetErrorText()).find("Invalid Pathname"), std::string::npos) << xml_GetErrorText();
  EXPECT_NE(std::string(xml_GetErrorText()).find("Creating Schema"), std::string::npos);
  // A parent that is a file: the SCHEMA directory cannot be made.
  const std::string root = MakeRoot("notadir");
  std::ofstream(root + "/SCHEMA") << "x";
  const std::string dir = MakeDir(root, "PLC5_1");
  EXPECT_EQ(Cfg_WriteChannelsSchema(dir.c_str(), kKindAI, 2, 1), -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_EQ(Cfg_WriteChannelsSchema(dir.c_str(), 9, 2, 1), -1);
}

// The mixed-kind driver of tests/extlibs/tstsc_ex.cpp, mirrored here with
// types that have text forms.
struct HwAnalog {
  uint8_t Node;
  uint8_t pad;
  uint16_t WordAddress;
};
struct HwDigital {
  uint8_t Node;
  uint8_t pad;
  uint16_t WordAddress;
  uint8_t Bit;
};
struct ChanExtra {
  float Scale;
  uint32_t Mode;
};
constinit const StructsIdEntry kModes[] = {{"RAW", 0, 0}, {"ENG", 1, 0}, {nullptr, 0, 0}};
constinit const StructsType kModeType = Structs_IdType(kModes, 4);
constinit const StructsField kHwAnalogFields[] = {STRUCTS_FIELD(HwAnalog, Node, "Node", structs_type_uint8),
                                                  STRUCTS_FIELD(HwAnalog, WordAddress, "WordAddress",
                                                                structs_type_uint16),
                                                  STRUCTS_FIELD_END};
constinit const StructsField kHwDigitalFields[] = {STRUCTS_FIELD(HwDigital, Node, "Node", structs_type_uint8),
                                                   STRUCTS_FIELD(HwDigital, WordAddress, "WordAddress",
                                                                 structs_type_uint16),
                                                   STRUCTS_FIELD(HwDigital, Bit, "Bit", structs_type_uint8),
                                                   STRUCTS_FIELD_END};
constinit const StructsField kExtraFields[] = {STRUCTS_FIELD(ChanExtra, Scale, "Scale", structs_type_float),
                                               STRUCTS_FIELD(ChanExtra, Mode, "Mode", kModeType), STRUCTS_FIELD_END};
constinit const StructsType kHwAnalog = Structs_StructureType(sizeof(HwAnalog), kHwAnalogFields);
constinit const StructsType kHwDigital = Structs_StructureType(sizeof(HwDigital), kHwDigitalFields);
constinit const StructsType kExtra = Structs_StructureType(sizeof(ChanExtra), kExtraFields);

class MixedChannelSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CDX_BIN", kExtDir.c_str(), 1);
    root = MakeRoot("mixed");
    dir = MakeDir(root, "tstsc_1");
    ChannelConfig a = SampleChannel(kKindAI, 1), d = SampleChannel(kKindDI, 2);
    a.analog.Hardware[0] = 7;
    d.digital.Hardware[4] = 3;
    records = {a, d};
    ChanExtra e1{2.5f, 1}, e2{-1, 0};
    extras = {std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&e1), reinterpret_cast<uint8_t*>(&e1) + sizeof e1),
              std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&e2), reinterpret_cast<uint8_t*>(&e2) + sizeof e2)};
  }
  std::string WriteFile(const std::vector<ChannelConfig>& recs) {
    return WriteChannelFile(dir, kKindAI, recs, {&kHwAnalog, &kExtra}, {&kHwDigital, &kExtra}, extras);
  }
  std::string root, dir;
  std::vector<ChannelConfig> records;
  std::vector<std::vector<uint8_t>> extras;
};

TEST_F(MixedChannelSchema, BothVariantsCompileAndAcceptMixedFiles) {
  for (int excel : {1, 0}) {
    SCOPED_TRACE(excel);
    ASSERT_EQ(Cfg_WriteChannelsSchema(dir.c_str(), kKindAI, 2, excel), 0) << xml_GetErrorText();
    const std::string xsd = SchemaPath(root, "tstsc_ai");
    const std::string text = ReadFile(xsd);
    ASSERT_EQ(Compiles(xsd), "");
    EXPECT_NE(text.find("<xs:group name=\"Channel_a\">"), std::string::npos);
    EXPECT_NE(text.find("<xs:group name=\"Channel_d\">"), std::string::npos);
    EXPECT_NE(text.find("maxOccurs=\"2\""), std::string::npos);
    EXPECT_NE(text.find("<xs:element name=\"WordAddress\">"), std::string::npos);  // the driver's hardware items
    EXPECT_NE(text.find("<xs:element name=\"Bit\">"), std::string::npos);
    EXPECT_EQ(text.find("name=\"Analogue\""), std::string::npos);
    EXPECT_NE(text.find("<xs:enumeration value=\"ENG\"/>"), std::string::npos);  // the extra-data items
    if (excel) {
      EXPECT_EQ(text.find("xs:choice"), std::string::npos);
      EXPECT_NE(text.find("<xs:group ref=\"tstsc_ai:Channel_a\" minOccurs=\"0\"/>"), std::string::npos);
    } else {
      EXPECT_NE(text.find("<xs:choice>"), std::string::npos);
      EXPECT_NE(text.find("<xs:group ref=\"tstsc_ai:Channel_d\"/>"), std::string::npos);
    }
    EXPECT_EQ(Validate(xsd, WriteFile(records)), "");
  }
}

TEST_F(MixedChannelSchema, TheChoiceVariantWantsOneWholeKindGroup) {
  // A channel missing its kind's items: only the lax variant takes it.
  const std::string path = WriteFile(records);
  std::string text = ReadFile(path);
  const size_t from = text.find("<AlarmDriveCommon>");
  const size_t to = text.find("<Scale>", from);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  text.erase(text.rfind('\n', from) + 1, text.rfind('\n', to) - text.rfind('\n', from));
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(Cfg_WriteChannelsSchema(dir.c_str(), kKindAI, 2, 1), 0);
  EXPECT_EQ(Validate(SchemaPath(root, "tstsc_ai"), path), "");
  ASSERT_EQ(Cfg_WriteChannelsSchema(dir.c_str(), kKindAI, 2, 0), 0);
  EXPECT_NE(Validate(SchemaPath(root, "tstsc_ai"), path), "");
}

TEST_F(MixedChannelSchema, OtherKindsOfAMixedDriverCoverOneKind) {
  ASSERT_EQ(Cfg_WriteChannelsSchema(dir.c_str(), kKindDO, 2, 0), 0);
  const std::string text = ReadFile(SchemaPath(root, "tstsc_do"));
  EXPECT_NE(text.find("<xs:group name=\"Channel_d\">"), std::string::npos);
  EXPECT_EQ(text.find("Channel_a"), std::string::npos);
  EXPECT_EQ(text.find("xs:choice"), std::string::npos);
}

// ---------------------------------------------------------------- device schema

struct DevRecord {
  uint32_t ScanRate;
  uint8_t Retries;
  uint8_t Node;
  char Port[7];
};
constinit const StructsType kPort7 = Structs_FixedStringType(7);
constinit const StructsField kDevFields[] = {STRUCTS_FIELD(DevRecord, ScanRate, "ScanRate", structs_type_uint32),
                                             STRUCTS_FIELD(DevRecord, Retries, "Retries", structs_type_uint8),
                                             STRUCTS_FIELD(DevRecord, Node, "Node", structs_type_uint8),
                                             STRUCTS_FIELD(DevRecord, Port, "Port", kPort7), STRUCTS_FIELD_END};
constinit const StructsType kDevType = Structs_StructureType(sizeof(DevRecord), kDevFields);
struct DevExtra {
  uint32_t Baud;
};
constinit const StructsField kDevExtraFields[] = {STRUCTS_FIELD(DevExtra, Baud, "Baud", structs_type_uint32),
                                                  STRUCTS_FIELD_END};
constinit const StructsType kDevExtraType = Structs_StructureType(sizeof(DevExtra), kDevExtraFields);

std::string WriteDeviceFile(const std::string& dir, const DeviceSaveOptions& opts, const DevRecord* rec,
                            const DevExtra* extra) {
  XmlDocument* doc = xml_CreateDocument();
  XmlNode* root = OpenFile(doc, "Configs", Cfg_DeviceNamespace(dir.c_str()), Cfg_DeviceSchemaLocation(dir.c_str()));
  XmlNode* config = xml_OpenElement(doc, "Config", root);
  AddItems(doc, config, &cfg_type_save_options, &opts);
  if (rec) AddItems(doc, config, &kDevType, rec);
  if (extra) AddItems(doc, config, &kDevExtraType, extra);
  xml_CloseElement(doc, config);
  const std::string path = dir + "/config.xml";
  EXPECT_EQ(SaveFile(doc, root, path), 0);
  return path;
}

TEST(DeviceSchema, SaveOptionsAndTheDriversTypes) {
  setenv("CDX_BIN", kExtDir.c_str(), 1);
  const std::string root = MakeRoot("device");
  const std::string dir = MakeDir(root, "tstsc_2");
  DeviceConfig record{};
  ASSERT_EQ(Cfg_WriteDeviceSchema(dir.c_str(), &record, sizeof record, nullptr, 0), 0) << xml_GetErrorText();
  const std::string xsd = SchemaPath(root, "tstsc");
  ASSERT_EQ(Compiles(xsd), "");
  const std::string text = ReadFile(xsd);
  EXPECT_NE(text.find("<xs:element name=\"Configs\">\n\t\t<xs:complexType>\n"
                      "\t\t\t<xs:sequence minOccurs=\"1\" maxOccurs=\"2\">\n\t\t\t\t<xs:element name=\"Config\">"),
            std::string::npos);
  const size_t a = text.find("name=\"AutoEnable\""), s = text.find("name=\"SaveRate\""),
               r = text.find("name=\"ScanRate\""), b = text.find("name=\"Baud\"");
  ASSERT_NE(b, std::string::npos);
  EXPECT_TRUE(a < s && s < r && r < b);
  const DeviceSaveOptions opts{1, 0, 1, 30000};
  const DevRecord rec{1000, 3, 255, "COM12"};
  const DevExtra extra{19200};
  EXPECT_EQ(Validate(xsd, WriteDeviceFile(dir, opts, &rec, &extra)), "");
  EXPECT_NE(text.find("<xs:element name=\"Config\">\n\t\t\t\t\t<xs:complexType>\n\t\t\t\t\t\t<xs:all>\n"
                      "\t\t\t\t\t\t\t<xs:element name=\"AutoEnable\" minOccurs=\"0\">"),
            std::string::npos);
  EXPECT_NE(text.find("<xs:element name=\"ScanRate\">"), std::string::npos);  // the record's items are required
  // Saves of the record alone, and of the options after the record, leave
  // files without options or with them last: both are valid.
  std::string doc2 = ReadFile(dir + "/config.xml");
  const size_t optsFrom = doc2.find("\t\t<AutoEnable>"), optsTo = doc2.find("\t\t<ScanRate>");
  const std::string optsText = doc2.substr(optsFrom, optsTo - optsFrom);
  doc2.erase(optsFrom, optsTo - optsFrom);
  std::ofstream(dir + "/config.xml", std::ios::binary) << doc2;
  EXPECT_EQ(Validate(xsd, dir + "/config.xml"), "");
  doc2.insert(doc2.find("\t</Config>"), optsText);
  std::ofstream(dir + "/config.xml", std::ios::binary) << doc2;
  EXPECT_EQ(Validate(xsd, dir + "/config.xml"), "");
  // A record item missing, or one twice: refused.
  std::string doc3 = doc2;
  doc3.erase(doc3.find("\t\t<Node>"), doc3.find("\t\t<Port>") - doc3.find("\t\t<Node>"));
  std::ofstream(dir + "/config.xml", std::ios::binary) << doc3;
  EXPECT_NE(Validate(xsd, dir + "/config.xml"), "");
  doc3 = doc2;
  doc3.insert(doc3.find("\t</Config>"), "\t\t<Baud>1</Baud>\n");
  std::ofstream(dir + "/config.xml", std::ios::binary) << doc3;
  EXPECT_NE(Validate(xsd, dir + "/config.xml"), "");
  // A record without the driver's library: the save options alone.
  setenv("CDX_BIN", "/nonexistent", 1);
  const std::string plain = MakeDir(root, "PLC5_1");
  ASSERT_EQ(Cfg_WriteDeviceSchema(plain.c_str(), nullptr, 0, nullptr, 0), 0);
  const std::string plainXsd = SchemaPath(root, "PLC5");
  EXPECT_EQ(ReadFile(plainXsd).find("ScanRate"), std::string::npos);
  EXPECT_EQ(Validate(plainXsd, WriteDeviceFile(plain, opts, nullptr, nullptr)), "");
  // Booleans are Off/On only.
  std::string doc = ReadFile(plain + "/config.xml");
  doc.replace(doc.find("<SaveByTag>On"), 13, "<SaveByTag>Yes");
  std::ofstream(plain + "/config.xml", std::ios::binary) << doc;
  EXPECT_NE(Validate(plainXsd, plain + "/config.xml"), "");
}

// ---------------------------------------------------------------- logger schema

// A logger record of the same families as the real ones: texts, ids,
// booleans, times of both kinds, line end and separator, a password and a
// server address, and channel entries in a fixed array of structures.
struct LogRange {
  char Prefix[2];
  uint16_t From;
  uint16_t To;
};
struct LogChannel {
  char Source[33];
  LogRange Range;
  uint8_t Average;
};
struct TestLogger {
  char Name[25];
  uint8_t Autostart;
  uint32_t Storage;
  uint8_t StartTime[6];
  uint8_t CycleEvery[6];
  LogChannel LogChannels[3];
  char ExportEOLString[3];
  char ExportSepString[3];
  char SourceLoginPassword[257];
  char DestinationServer[1284];
  float Rate;
  char EmailSMTPPassword[514];
};
constinit const StructsType kText25 = CfgType_FixedTextType(25);
constinit const StructsType kText33 = CfgType_FixedTextType(33);
constinit const StructsType kText514 = CfgType_FixedTextType(514);
constinit const StructsField kRangeFields[] = {STRUCTS_FIELD(LogRange, Prefix, "Prefix", cfg_type_fixedtext2),
                                               STRUCTS_FIELD(LogRange, From, "From", structs_type_uint16),
                                               STRUCTS_FIELD(LogRange, To, "To", structs_type_uint16),
                                               STRUCTS_FIELD_END};
constinit const StructsType kRangeType = Structs_StructureType(sizeof(LogRange), kRangeFields);
constinit const StructsField kLogChannelFields[] = {
    STRUCTS_FIELD(LogChannel, Source, "Source", kText33), STRUCTS_FIELD(LogChannel, Range, "Range", kRangeType),
    STRUCTS_FIELD(LogChannel, Average, "Average", structs_type_boolean8_onoff), STRUCTS_FIELD_END};
constinit const StructsType kLogChannelType = Structs_StructureType(sizeof(LogChannel), kLogChannelFields);
constinit const StructsType kLogChannels =
    Structs_FixedArrayType(&kLogChannelType, sizeof(LogChannel), 3, "LogChannel");
constinit const StructsField kLoggerFields[] = {
    STRUCTS_FIELD(TestLogger, Name, "Name", kText25),
    STRUCTS_FIELD(TestLogger, Autostart, "Autostart", structs_type_boolean8_onoff),
    STRUCTS_FIELD(TestLogger, Storage, "Storage", structs_type_store_kind32),
    STRUCTS_FIELD(TestLogger, StartTime, "StartTime", cfg_type_time),
    STRUCTS_FIELD(TestLogger, CycleEvery, "CycleEvery", cfg_type_period),
    STRUCTS_FIELD(TestLogger, LogChannels, "LogChannels", kLogChannels),
    STRUCTS_FIELD(TestLogger, ExportEOLString, "ExportEOLString", cfg_type_eol),
    STRUCTS_FIELD(TestLogger, ExportSepString, "ExportSepString", cfg_type_sep),
    STRUCTS_FIELD(TestLogger, SourceLoginPassword, "SourceLoginPassword", cfg_type_password),
    STRUCTS_FIELD(TestLogger, DestinationServer, "DestinationServer", cfg_type_server),
    STRUCTS_FIELD(TestLogger, Rate, "Rate", structs_type_float),
    STRUCTS_FIELD(TestLogger, EmailSMTPPassword, "EmailSMTPPassword", kText514),
    STRUCTS_FIELD_END};
constinit const StructsType kLoggerType = Structs_StructureType(sizeof(TestLogger), kLoggerFields);

TEST(LoggerSchema, CompilesAndLoggerFilesValidate) {
  const std::string root = MakeRoot("loggers");
  const std::string dir = MakeDir(root, "LOGGERS");
  ASSERT_EQ(Cfg_WriteLoggerSchema(dir.c_str(), "standard1", &kLoggerType), 0) << xml_GetErrorText();
  const std::string xsd = SchemaPath(root, "standard1");
  ASSERT_EQ(Compiles(xsd), "");
  const std::string text = ReadFile(xsd);
  EXPECT_NE(text.find("xmlns:standard1=\"" + std::string(kCfgXmlNamespaceBase) + "/standard1\""), std::string::npos);
  EXPECT_NE(text.find("<xs:element name=\"Loggers\">\n\t\t<xs:complexType>\n"
                      "\t\t\t<xs:sequence minOccurs=\"1\" maxOccurs=\"2\">\n\t\t\t\t<xs:element name=\"Logger\">"),
            std::string::npos);
  EXPECT_NE(text.find("<xs:element name=\"LogChannels.2.Range.Prefix\">"), std::string::npos);

  TestLogger lg{};
  strcpy(lg.Name, "standard1");
  lg.Autostart = 1;
  lg.Storage = 1;
  const uint8_t start[6] = {255, 255, 255, 8, 30, 0}, every[6] = {0, 0, 1, 0, 0, 0};
  memcpy(lg.StartTime, start, 6);
  memcpy(lg.CycleEvery, every, 6);
  strcpy(lg.LogChannels[0].Source, "PLC5_1");
  memcpy(lg.LogChannels[0].Range.Prefix, "AI", 2);
  lg.LogChannels[0].Range.To = 65535;
  strcpy(lg.ExportEOLString, "\r\n");
  strcpy(lg.ExportSepString, "\t");
  strcpy(lg.SourceLoginPassword, "s3cret");
  strcpy(lg.DestinationServer, "https://logger:%70%77@central:8443/Prod/BIN/mod_gsoap.dll");
  lg.Rate = 1.25f;
  memset(lg.EmailSMTPPassword, 'f', 514);
  XmlDocument* doc = xml_CreateDocument();
  XmlNode* rootEl = OpenFile(doc, "Loggers", Cfg_LoggerNamespace("standard1"), Cfg_LoggerSchemaLocation("standard1"));
  XmlNode* logger = xml_OpenElement(doc, "Logger", rootEl);
  AddItems(doc, logger, &kLoggerType, &lg);
  xml_CloseElement(doc, logger);
  const std::string path = dir + "/standard1_1.xml";
  ASSERT_EQ(SaveFile(doc, rootEl, path), 0);
  const std::string file = ReadFile(path);
  EXPECT_NE(file.find("<SourceLoginPassword>enc:"), std::string::npos);
  EXPECT_NE(file.find("<DestinationServer>https://logger:enc"), std::string::npos);
  EXPECT_NE(file.find("<StartTime>****-**-**T08:30</StartTime>"), std::string::npos);
  EXPECT_EQ(Validate(xsd, path), "");
}

TEST(LoggerSchema, ANameThatCannotBeAPrefixFails) {
  const std::string root = MakeRoot("badlogger");
  const std::string dir = MakeDir(root, "LOGGERS");
  errno = 0;
  EXPECT_EQ(Cfg_WriteLoggerSchema(dir.c_str(), "stand 1", &kLoggerType), -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_NE(std::string(xml_GetErrorText()).find("Creating Schema - Logger Type"), std::string::npos);
  EXPECT_EQ(Cfg_WriteLoggerSchema(dir.c_str(), "", &kLoggerType), -1);
  EXPECT_EQ(Cfg_WriteLoggerSchema(dir.c_str(), "stand2", nullptr), -1);
}

// The logger name becomes the schema's file name: one that would reach
// another directory is refused with 123 and writes nothing.
TEST(LoggerSchema, ANameThatIsAPathIsRefused) {
  const std::string root = MakeRoot("pathlogger");
  const std::string dir = MakeDir(root, "LOGGERS");
  for (const char* name : {"../../esc", "a/b", "..", "a\\b"}) {
    SCOPED_TRACE(name);
    errno = 0;
    EXPECT_EQ(Cfg_WriteLoggerSchema(dir.c_str(), name, &kLoggerType), -1);
    EXPECT_EQ(errno, 123);
    EXPECT_NE(std::string(xml_GetErrorText()).find("Invalid logger name"), std::string::npos);
  }
  struct stat st;
  EXPECT_NE(stat((root + "/../esc.xsd").c_str(), &st), 0);
  EXPECT_NE(stat((root + "/SCHEMA/...xsd").c_str(), &st), 0);
}

}  // namespace
