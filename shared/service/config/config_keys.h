#pragma once

namespace vireloft {

// The one list of settings the code reads, so that a test can hold it against
// the shipped descriptor. A key read anywhere is added here in the same change.

// How a setting is read.
enum class ConfigValueKind { kString, kPath, kInt, kLong, kBool, kEnum, kFlags, kPassword, kList };

struct ConfigKeyRead {
  const char* key;
  ConfigValueKind kind;
};

// The keys every log reads from its owner's section, in the order the log
// reads them: level, types, maximum size, history, flush size, flush period.
inline constexpr ConfigKeyRead kLogKeys[] = {
    {"loglevel", ConfigValueKind::kEnum},    {"logtypes", ConfigValueKind::kFlags},
    {"logmaxsize", ConfigValueKind::kInt},   {"loghistory", ConfigValueKind::kInt},
    {"logflushsize", ConfigValueKind::kInt}, {"logflushperiod", ConfigValueKind::kLong},
};

// Section uids of the objects that configure a log from their own section.
inline constexpr const char* kLogSections[] = {"application", "service",    "reports",       "feeds",
                                               "pages",       "smtpsender", "emailprocessor"};

// The keys every server's listener reads from its own section, in the order
// it reads them.
inline constexpr ConfigKeyRead kListenerKeys[] = {
    {"portenable", ConfigValueKind::kBool},    {"port", ConfigValueKind::kInt},
    {"host", ConfigValueKind::kString},        {"logips", ConfigValueKind::kList},
    {"sslportenable", ConfigValueKind::kBool}, {"sslcert", ConfigValueKind::kString},
    {"sslpkey", ConfigValueKind::kString},     {"sslport", ConfigValueKind::kInt},
    {"sslhost", ConfigValueKind::kString},
};

// Folder of the cipher's key files.
inline constexpr char kKeyFolderSetting[] = "application:keyfolder";

// The host resolver's settings (CHostResolver::SetOptions).
inline constexpr char kHostNameServiceSetting[] = "application:hostnameservice";
inline constexpr char kPublicHostNameSetting[] = "application:publichostname";
inline constexpr char kResolverProbeHostSetting[] = "application:resolverprobehost";
inline constexpr char kShortLivedDomainSetting[] = "application:shortliveddomain";

// The certificate store folder and the organisation named in created
// server certificates.
inline constexpr char kCertFolderSetting[] = "application:certfolder";
inline constexpr char kOrganisationSetting[] = "application:organisation";

// The SMTP sender's switches for credentials over plain connections and for
// an unverified smart host certificate.
inline constexpr char kSmtpAllowPlainAuthSetting[] = "smtpsender:allowplainauth";
inline constexpr char kSmtpSmartSslAllowUntrustedSetting[] = "smtpsender:smartsslallowuntrusted";
// The control server's settings and the administrator password.
inline constexpr char kServicePortSetting[] = "service:port";
inline constexpr char kServiceHostSetting[] = "service:host";
inline constexpr char kServiceAllowedIpSetting[] = "service:allowedip";
inline constexpr char kServiceDisallowedIpSetting[] = "service:disallowedip";
inline constexpr char kAdministratorPasswordSetting[] = "administrator:password";
// Source of the IP location file; empty: not downloaded.
inline constexpr char kIpLocationUrlSetting[] = "service:iplocationurl";

// Processor affinity of the service: a count of processors (0: as the
// system chooses) and, for a count of 1, the processor.
inline constexpr char kCpuAffinitySetting[] = "service:cpuaffinity";
inline constexpr char kCpuIdSetting[] = "service:cpuid";
// The proxy of the file updater.
inline constexpr char kProxyHostSetting[] = "proxy:proxyhost";
inline constexpr char kProxyUserSetting[] = "proxy:proxyuser";
inline constexpr char kProxyPasswordSetting[] = "proxy:proxypass";
inline constexpr char kProxyPortSetting[] = "proxy:proxyport";
inline constexpr char kProxyTypeSetting[] = "proxy:proxytype";

// Settings read by full reference.
inline constexpr ConfigKeyRead kSettingsRead[] = {
    {"reports:mainswitch", ConfigValueKind::kBool},
    {"feeds:mainswitch", ConfigValueKind::kBool},
    {"pages:mainswitch", ConfigValueKind::kBool},
    {"smtpsender:mainswitch", ConfigValueKind::kBool},
    {"emailprocessor:mainswitch", ConfigValueKind::kBool},
    {kKeyFolderSetting, ConfigValueKind::kPath},
    {kHostNameServiceSetting, ConfigValueKind::kString},
    {kPublicHostNameSetting, ConfigValueKind::kString},
    {kResolverProbeHostSetting, ConfigValueKind::kString},
    {kShortLivedDomainSetting, ConfigValueKind::kString},
    {kCertFolderSetting, ConfigValueKind::kPath},
    {kOrganisationSetting, ConfigValueKind::kString},
    {kServicePortSetting, ConfigValueKind::kInt},
    {kServiceHostSetting, ConfigValueKind::kString},
    {kServiceAllowedIpSetting, ConfigValueKind::kString},
    {kServiceDisallowedIpSetting, ConfigValueKind::kString},
    {kAdministratorPasswordSetting, ConfigValueKind::kPassword},
    {kIpLocationUrlSetting, ConfigValueKind::kString},
    {kCpuAffinitySetting, ConfigValueKind::kInt},
    {kCpuIdSetting, ConfigValueKind::kInt},
    {kProxyHostSetting, ConfigValueKind::kString},
    {kProxyUserSetting, ConfigValueKind::kString},
    {kProxyPasswordSetting, ConfigValueKind::kPassword},
    {kProxyPortSetting, ConfigValueKind::kInt},
    {kProxyTypeSetting, ConfigValueKind::kEnum},
    {"pages:lognewsstream", ConfigValueKind::kBool},
    {"pages:page:feeds", ConfigValueKind::kList},
    {"pages:page:musthave", ConfigValueKind::kList},
    {"pages:page:canthave", ConfigValueKind::kList},
    {"pages:page:daysold", ConfigValueKind::kInt},
    {"pages:page:maxstories", ConfigValueKind::kInt},
    {"pages:page:maxstoriesperfeed", ConfigValueKind::kInt},
    {"pages:page:sortby", ConfigValueKind::kEnum},
    {"pages:page:deduptitles", ConfigValueKind::kBool},
    {kSmtpAllowPlainAuthSetting, ConfigValueKind::kBool},
    {kSmtpSmartSslAllowUntrustedSetting, ConfigValueKind::kBool},
    {"feeds:maxconnections", ConfigValueKind::kInt},
    {"feeds:defaulttime", ConfigValueKind::kString},
    {"feeds:defaultcycle", ConfigValueKind::kInt},
    {"feeds:updates", ConfigValueKind::kBool},
    {"feeds:updatescloud", ConfigValueKind::kBool},
    {"feeds:updatespubsubhubbub", ConfigValueKind::kBool},
    {"feeds:feed:name", ConfigValueKind::kString},
    {"feeds:feed:url", ConfigValueKind::kString},
    {"feeds:feed:enable", ConfigValueKind::kBool},
    {"feeds:feed:ifmodified", ConfigValueKind::kBool},
    {"feeds:feed:time", ConfigValueKind::kString},
    {"feeds:feed:cycle", ConfigValueKind::kInt},
    {"feeds:feed:bypassproxy", ConfigValueKind::kBool},
    {"feeds:feed:maxretries", ConfigValueKind::kInt},
    {"feeds:feed:feednote", ConfigValueKind::kString},
    {"feeds:feed:imageurl", ConfigValueKind::kString},
    {"feeds:feed:category", ConfigValueKind::kString},
    {"feeds:feed:debugconnlogfile", ConfigValueKind::kPath},
    {"feeds:feed:allowuntrusted", ConfigValueKind::kBool},
    {"opml:opmlentry", ConfigValueKind::kString},
    {"smtpsender:customndrfrom", ConfigValueKind::kString},
    {"smtpsender:customndrsender", ConfigValueKind::kString},
    {"smtpsender:maxretryndrsender", ConfigValueKind::kString},
    {"smtpsender:customndrsubject", ConfigValueKind::kString},
    {"smtpsender:customndrmessage", ConfigValueKind::kString},
    {"smtpsender:attachoriginal", ConfigValueKind::kBool},
    {"smtpsender:customndrinclude", ConfigValueKind::kBool},
    {"smtpsender:maxretryndrincludeoriginal", ConfigValueKind::kBool},
    {"smtpsender:storemax", ConfigValueKind::kLong},
    {"smtpsender:storereap", ConfigValueKind::kBool},
    {"smtpsender:storereapage", ConfigValueKind::kLong},
    {"smtpsender:storepurgeage", ConfigValueKind::kLong},
    {"smtpsender:errorstoremax", ConfigValueKind::kLong},
    {"smtpsender:errorstorereap", ConfigValueKind::kBool},
    {"smtpsender:errorstorereapage", ConfigValueKind::kLong},
    {"smtpsender:errorstorepurgeage", ConfigValueKind::kLong},
};

}  // namespace vireloft
