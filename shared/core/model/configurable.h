#pragma once

namespace vireloft {

class CConfigFile;
class CXmlNode;

// Everything that is configured from the configuration file: the service
// objects and the logs. Configure reads the object's settings through the
// descriptor getters; a section uid, when given, names a section to read in
// place of the object's own (the framework passes none). Non-zero means
// success. Called on the main loop's thread or under the reconfiguration
// lock; it may be called again at any time.
class CConfigurable {
 public:
  CConfigurable() = default;
  CConfigurable(const CConfigurable&) = delete;
  CConfigurable& operator=(const CConfigurable&) = delete;
  virtual ~CConfigurable() = default;

  virtual int Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid) = 0;
  virtual void Start() {}
};

}  // namespace vireloft
