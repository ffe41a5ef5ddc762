#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/text/str_buf.h"
#include "shared/base/words/word_list.h"

namespace vireloft {

class CXmlNode;

// Writes the product's documentation from the configuration descriptor into
// the folder "hlp" below the current folder: the administration guide (one
// page per sheet and page), the configuration reference (one page per
// section) and, for the HTML Help project, the project file, contents,
// keyword index and welcome page. Hand-written pages and pictures come from
// the documentation tree, which is optional: what is missing is listed once
// at the end. Files it copies stay inside "hlp/" and are taken only from
// inside the documentation tree. Used by one tool run, on one thread.
class CHelpGenerator {
 public:
  static constexpr int kStopWordBuckets = 256;
  static constexpr char kOutputFolder[] = "hlp";
  static constexpr char kDefaultDocsRoot[] = "../../shared/docs";
  // The documentation tree an install puts beside the executable, used when
  // the default one is not there.
  static constexpr char kInstalledDocsRoot[] = "docs";

  CHelpGenerator();
  CHelpGenerator(const CHelpGenerator&) = delete;
  CHelpGenerator& operator=(const CHelpGenerator&) = delete;
  ~CHelpGenerator();

  // Keeps the root (when not null) and the guide flag.
  void SetDescriptor(CXmlNode* root, int guideFlag);
  // mode 1: the HTML Help project as well; 0: the HTML pages alone. 0.
  int Generate(const char* webAddress, const char* project, const char* title, const char* docFile, int mode);
  // The compiler and converter do not exist here: removes an old .chm and
  // skips the rest. 1.
  int BuildChm(const char* project);

  // "puid==name" hides the element from the program of that name (case
  // ignored), "puid!=name" from every other; other values hide nothing.
  static bool IsVisible(const char* hide, const char* programName);
  // Adds (title, file) to every word of the text that is not a stop word.
  void AddIndexKeywords(const char* title, const char* file, const char* text);
  // The link for a file the documentation tree provides, copied into
  // "hlp/shared/" when "hlp/" has no current copy.
  std::string ResourceLink(const char* file);
  // Copies the pictures an HTML page of "hlp/" refers to from the tree.
  void CopyReferencedImages(const char* htmlFile);
  // Entries of the container's parameter children; the number written.
  int WriteParameterEntries(CStrBuf& out, CXmlNode* container, bool configMode, const char* sectionUid);
  void WriteSheetPages(CStrBuf& index, CXmlNode* sheet);
  void WritePage(CStrBuf& table, CXmlNode* sheet, CXmlNode* page);

  using KeywordIndex = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;
  const KeywordIndex& Keywords() const { return keywords_; }
  const std::vector<std::string>& Missing() const { return missing_; }
  const CWordList& StopWords() const { return stopWords_; }

  std::string docsRoot = kDefaultDocsRoot;  // the documentation tree
  std::string programName = "vireloft";     // for the hide rules
  std::string maker;                        // the footer's maker name
  std::string siteAddress;                  // the footer's web address
  std::string productName;                  // caption of the error boxes

 private:
  void WriteFrameStart(CStrBuf& out, const std::string& title, const std::string& header,
                       const std::string& heading, const char* extraHead);
  void WriteFrameEnd(CStrBuf& out);
  bool WriteOutput(const std::string& file, const CStrBuf& text);
  void ContentsEntry(const std::string& name, const std::string& file, int image);
  void ContentsFolderStart(const std::string& name, const std::string& file, int image);
  void ContentsFolderEnd();
  std::string GuideTitle() const;
  void WriteDescriptionBlock(CStrBuf& out, CXmlNode* node, const std::string& title, const std::string& file);
  void WriteSubsections(CStrBuf& out, CXmlNode* node);
  void WriteDefinitionBlock(CStrBuf& out, CXmlNode* block, const std::string& control);
  void WriteMenuOption(std::string& out, CXmlNode* option);
  void WriteParameterEntry(CStrBuf& out, CXmlNode* element, bool configMode, const char* sectionUid,
                           int* count);
  void WriteWelcome(const char* webAddress, const char* project);
  void WriteContentsFromDocFile(const char* docFile);
  void WriteConfigurationReference(int mode);
  void WriteLicences();
  void WriteIndexFile();
  void CopyPictures(const char* project);
  // Copies source to target, asking once more on failure; false when the
  // file could not be had, and it is then listed.
  bool CopyWithRetry(const std::string& source, const std::string& target, const std::string& what);
  void NoteMissing(const std::string& what);
  bool InsideOutput(const std::string& path) const;
  bool InsideDocs(const std::string& path) const;

  CXmlNode* root_ = nullptr;
  int guideFlag_ = 1;
  int mode_ = 0;
  std::string title_;
  std::string webAddress_;
  CStopWordList stopWords_;
  std::set<std::string> listedPages_;  // lower-cased page files in the contents
  KeywordIndex keywords_;
  std::vector<std::string> missing_;
  std::set<std::string> missingSeen_;
  CStrBuf contents_;
  std::string currentSheetName_;  // title of the page being written
  std::string currentFile_;       // its file
};

// Text for a page that declares Windows-1252: '&', '<', '>' and '"' as
// entities and every non-ASCII character (UTF-8, else a single byte) as a
// numeric character reference.
std::string HelpEscape(const char* text);
// Descriptor markup kept: known HTML tags stay, every other '<', a lone '&'
// and non-ASCII characters are escaped as HelpEscape does.
std::string HelpMarkup(const char* text);

}  // namespace vireloft
