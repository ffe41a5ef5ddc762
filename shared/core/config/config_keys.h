#pragma once

namespace vireloft {

// References of settings that several places read. The descriptor is the
// one list of settings: a getter asked for a setting it does not declare
// notes the read (UndeclaredConfigReads), and a test that configures the
// whole service demands none.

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
inline constexpr const char* kLogSections[] = {"application", "service",    "reports",        "feeds",
                                               "pages",       "smtpsender", "emailprocessor", "webui"};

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
// "Service restarted" is shown after a restart from the command line.
inline constexpr char kAlertOnRestartSetting[] = "service:alertonrestart";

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

// The update callback server: the host name given to clouds and hubs
// (empty: this machine's name) and its allow and deny lists.
inline constexpr char kUpdateCallbackHostSetting[] = "feeds:callbackhost";
inline constexpr char kUpdateAllowedIpSetting[] = "feeds:allowedip";
inline constexpr char kUpdateDisallowedIpSetting[] = "feeds:disallowedip";
// URLs on this machine that a remote document may lead the service to
// (numbered: LocalUrl0, LocalUrl1, ...).
inline constexpr char kLocalUrlSetting[] = "feeds:localurl";
// The administrator's sender of published mail and the pause before work.
inline constexpr char kEmailFromAddressSetting[] = "administrator:emailfromaddress";
inline constexpr char kEmailFromNameSetting[] = "administrator:emailfromname";
inline constexpr char kServiceStartPauseSetting[] = "administrator:servicestartpause";

// The web interface: its section, the administrator it names and the older
// name of its URL key.
inline constexpr char kWebUiSection[] = "webui";
inline constexpr char kWebUiUrlSetting[] = "webui:url";
inline constexpr char kWebUiOldUrlSetting[] = "sievewall:webuiurl";
inline constexpr char kWebUiIntegrateSetting[] = "webui:integrate";
inline constexpr char kWebUiIisVdirSetting[] = "webui:iisvdir";
inline constexpr char kWebUiApacheVdirSetting[] = "webui:apachevdir";
inline constexpr char kWebUiAllowedIpSetting[] = "webui:allowedip";
inline constexpr char kWebUiDisallowedIpSetting[] = "webui:disallowedip";
inline constexpr char kWebUiEncodingSetting[] = "webui:encoding";
inline constexpr char kWebUiConnectionsSetting[] = "webui:connections";
inline constexpr char kWebUiMaxRecvBpsSetting[] = "webui:maxrecvbps";
inline constexpr char kWebUiMaxSendBpsSetting[] = "webui:maxsendbps";
inline constexpr char kWebUiDebugRequestsSetting[] = "webui:debugrequests";
inline constexpr char kWebUiCustomTemplatesSetting[] = "webui:radiotemplatescustom";
inline constexpr char kWebUiSessionExpirySetting[] = "webui:sessionexpiry";
inline constexpr char kAdministratorAddressesSetting[] = "administrator:emailaddresslist";
inline constexpr char kAdministratorNameSetting[] = "administrator:displayname";

}  // namespace vireloft
