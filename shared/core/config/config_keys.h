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

// Settings read by full reference.
inline constexpr ConfigKeyRead kSettingsRead[] = {
    {"reports:mainswitch", ConfigValueKind::kBool},
    {"reports:report:enable", ConfigValueKind::kBool},
    {"reports:report:uid", ConfigValueKind::kPath},
    {"reports:report:name", ConfigValueKind::kString},
    {"reports:report:template", ConfigValueKind::kPath},
    {"reports:report:period", ConfigValueKind::kEnum},
    {"reports:report:expiry", ConfigValueKind::kEnum},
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
    {kAlertOnRestartSetting, ConfigValueKind::kBool},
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
    {"pages:defaulttemplateheader", ConfigValueKind::kString},
    {"pages:defaulttemplatestory", ConfigValueKind::kString},
    {"pages:defaulttemplatenostory", ConfigValueKind::kString},
    {"pages:defaulttemplatefooter", ConfigValueKind::kString},
    {"pages:defaultxmltemplatetitle", ConfigValueKind::kString},
    {"pages:defaultxmltemplatedescription", ConfigValueKind::kString},
    {"pages:defaulthostcommenttemplate", ConfigValueKind::kString},
    {"pages:defaultxmltemplateheader", ConfigValueKind::kString},
    {"pages:defaultxmltemplatestory", ConfigValueKind::kString},
    {"pages:defaultxmltemplatefooter", ConfigValueKind::kString},
    {"pages:ftpmaxconnections", ConfigValueKind::kInt},
    {"pages:defaultimageurl", ConfigValueKind::kString},
    {"pages:defaultdateformat", ConfigValueKind::kString},
    {"pages:defaultmonthsofyear", ConfigValueKind::kList},
    {"pages:defaultdaysofweek", ConfigValueKind::kList},
    {"pages:defaultftphost", ConfigValueKind::kString},
    {"pages:defaultftpport", ConfigValueKind::kInt},
    {"pages:defaultftppasv", ConfigValueKind::kBool},
    {"pages:defaultftpuser", ConfigValueKind::kString},
    {"pages:defaultftppass", ConfigValueKind::kPassword},
    {"pages:page:name", ConfigValueKind::kString},
    {"pages:page:enable", ConfigValueKind::kBool},
    {"pages:page:page", ConfigValueKind::kPath},
    {"pages:page:time", ConfigValueKind::kString},
    {"pages:page:cycle", ConfigValueKind::kInt},
    {"pages:page:cacheurldays", ConfigValueKind::kInt},
    {"pages:page:templatestory", ConfigValueKind::kString},
    {"pages:page:templateheader", ConfigValueKind::kString},
    {"pages:page:templatefooter", ConfigValueKind::kString},
    {"pages:page:nostorypublish", ConfigValueKind::kBool},
    {"pages:page:nostorymessage", ConfigValueKind::kString},
    {"pages:page:defaultimageurl", ConfigValueKind::kString},
    {"pages:page:dateformat", ConfigValueKind::kString},
    {"pages:page:monthsofyear", ConfigValueKind::kList},
    {"pages:page:daysofweek", ConfigValueKind::kList},
    {"pages:page:ftp", ConfigValueKind::kBool},
    {"pages:page:ftphost", ConfigValueKind::kString},
    {"pages:page:ftpport", ConfigValueKind::kInt},
    {"pages:page:ftppasv", ConfigValueKind::kBool},
    {"pages:page:ftpuser", ConfigValueKind::kString},
    {"pages:page:ftppass", ConfigValueKind::kPassword},
    {"pages:page:ftpfilename", ConfigValueKind::kPath},
    {"pages:page:enablexml", ConfigValueKind::kBool},
    {"pages:page:enablehtml", ConfigValueKind::kBool},
    {"pages:page:enableemail", ConfigValueKind::kBool},
    {"pages:page:emaillist", ConfigValueKind::kList},
    {"pages:page:emailscheduleonly", ConfigValueKind::kBool},
    {"pages:page:emailskipseen", ConfigValueKind::kBool},
    {"pages:page:xmlfilename", ConfigValueKind::kPath},
    {"pages:page:xmllink", ConfigValueKind::kString},
    {"pages:page:xmlpublishtoftp", ConfigValueKind::kBool},
    {"pages:page:xmlftpxmlfilename", ConfigValueKind::kPath},
    {"pages:page:xmltitle", ConfigValueKind::kString},
    {"pages:page:xmldescription", ConfigValueKind::kString},
    {"pages:page:xmltemplateheader", ConfigValueKind::kString},
    {"pages:page:xmltemplatestory", ConfigValueKind::kString},
    {"pages:page:xmltemplatefooter", ConfigValueKind::kString},
    {"pages:page:xmlhostcomment", ConfigValueKind::kBool},
    {"pages:page:xmlhostcommenttemplate", ConfigValueKind::kString},
    {kSmtpAllowPlainAuthSetting, ConfigValueKind::kBool},
    {kSmtpSmartSslAllowUntrustedSetting, ConfigValueKind::kBool},
    {"feeds:maxconnections", ConfigValueKind::kInt},
    {"feeds:defaulttime", ConfigValueKind::kString},
    {"feeds:defaultcycle", ConfigValueKind::kInt},
    {"feeds:updates", ConfigValueKind::kBool},
    {"feeds:updatescloud", ConfigValueKind::kBool},
    {"feeds:updatespubsubhubbub", ConfigValueKind::kBool},
    {kUpdateCallbackHostSetting, ConfigValueKind::kString},
    {kUpdateAllowedIpSetting, ConfigValueKind::kList},
    {kUpdateDisallowedIpSetting, ConfigValueKind::kList},
    {kLocalUrlSetting, ConfigValueKind::kString},
    {kEmailFromAddressSetting, ConfigValueKind::kString},
    {kEmailFromNameSetting, ConfigValueKind::kString},
    {kServiceStartPauseSetting, ConfigValueKind::kInt},
    {"feeds:port", ConfigValueKind::kInt},
    {"feeds:sslport", ConfigValueKind::kInt},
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
    {"smtpsender:smtplogging", ConfigValueKind::kBool},
    {"smtpsender:port", ConfigValueKind::kInt},
    {"smtpsender:host", ConfigValueKind::kString},
    {"smtpsender:connections", ConfigValueKind::kInt},
    {"smtpsender:headerreceivedfrom", ConfigValueKind::kBool},
    {"smtpsender:scanfixoutbound", ConfigValueKind::kBool},
    {"smtpsender:domainroutes", ConfigValueKind::kString},
    {"smtpsender:senderroutefile", ConfigValueKind::kPath},
    {"smtpsender:esmtp", ConfigValueKind::kBool},
    {"smtpsender:maxrecvbps", ConfigValueKind::kLong},
    {"smtpsender:maxsendbps", ConfigValueKind::kLong},
    {"smtpsender:timeout", ConfigValueKind::kLong},
    {"smtpsender:duration", ConfigValueKind::kLong},
    {"smtpsender:storesent", ConfigValueKind::kBool},
    {"smtpsender:storesentsys", ConfigValueKind::kFlags},
    {"smtpsender:storeerrors", ConfigValueKind::kBool},
    {"smtpsender:storeerrorsys", ConfigValueKind::kFlags},
    {"smtpsender:authtype", ConfigValueKind::kEnum},
    {"smtpsender:authuser", ConfigValueKind::kString},
    {"smtpsender:authid", ConfigValueKind::kString},
    {"smtpsender:authpass", ConfigValueKind::kPassword},
    {"smtpsender:maxretryforward", ConfigValueKind::kString},
    {"smtpsender:maxhops", ConfigValueKind::kInt},
    {"smtpsender:removehops", ConfigValueKind::kBool},
    {"smtpsender:singlercptdomains", ConfigValueKind::kList},
    {"smtpsender:maxretry", ConfigValueKind::kInt},
    {"smtpsender:retryperiod", ConfigValueKind::kLong},
    {"smtpsender:maxretryaction", ConfigValueKind::kFlags},
    {"smtpsender:helodomain", ConfigValueKind::kString},
    {"smtpsender:heloline", ConfigValueKind::kString},
    {"smtpsender:usesmarthost", ConfigValueKind::kBool},
    {"smtpsender:smartssl", ConfigValueKind::kBool},
    {"smtpsender:smartauthtype", ConfigValueKind::kEnum},
    {"smtpsender:smartauthuser", ConfigValueKind::kString},
    {"smtpsender:smartauthid", ConfigValueKind::kString},
    {"smtpsender:smartauthpass", ConfigValueKind::kPassword},
    {"smtpsender:smartport", ConfigValueKind::kInt},
    {"smtpsender:smarthost", ConfigValueKind::kString},
    {"smtpsender:helolinelocal", ConfigValueKind::kString},
    {"smtpsender:dnsserverlist", ConfigValueKind::kList},
    {"smtpsender:mxexplicithost", ConfigValueKind::kString},
    {"administrator:emailaddresslist", ConfigValueKind::kString},
    {"webui:mainswitch", ConfigValueKind::kBool},
    {kWebUiUrlSetting, ConfigValueKind::kString},
    {kWebUiOldUrlSetting, ConfigValueKind::kString},
    {kWebUiIntegrateSetting, ConfigValueKind::kString},
    {kWebUiIisVdirSetting, ConfigValueKind::kString},
    {kWebUiApacheVdirSetting, ConfigValueKind::kString},
    {kWebUiAllowedIpSetting, ConfigValueKind::kString},
    {kWebUiDisallowedIpSetting, ConfigValueKind::kString},
    {kWebUiEncodingSetting, ConfigValueKind::kString},
    {kWebUiConnectionsSetting, ConfigValueKind::kInt},
    {kWebUiMaxRecvBpsSetting, ConfigValueKind::kLong},
    {kWebUiMaxSendBpsSetting, ConfigValueKind::kLong},
    {kWebUiDebugRequestsSetting, ConfigValueKind::kBool},
    {kWebUiCustomTemplatesSetting, ConfigValueKind::kString},
    {kWebUiSessionExpirySetting, ConfigValueKind::kLong},
    {kAdministratorNameSetting, ConfigValueKind::kString},
    {"webui:portenable", ConfigValueKind::kBool},
    {"webui:port", ConfigValueKind::kInt},
    {"webui:host", ConfigValueKind::kString},
    {"webui:logips", ConfigValueKind::kList},
    {"webui:sslportenable", ConfigValueKind::kBool},
    {"webui:sslcert", ConfigValueKind::kString},
    {"webui:sslpkey", ConfigValueKind::kString},
    {"webui:sslport", ConfigValueKind::kInt},
    {"webui:sslhost", ConfigValueKind::kString},
    {"smtpserver:domains", ConfigValueKind::kString},
    {"smtpserver:domainprimary", ConfigValueKind::kString},
};

}  // namespace vireloft
