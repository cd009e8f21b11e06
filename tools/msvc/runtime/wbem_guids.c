/* The WMI class and interface GUIDs that the SDK's wbemuuid.lib holds, defined from Wine's header
   (Wine's libwbemuuid.a lacks the SafeSEH marker that lld-link's /safeseh requires). */
#include <initguid.h>
#include <wbemcli.h>
