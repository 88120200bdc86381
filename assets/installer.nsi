; The Windows installer: for the whole computer, by an administrator, into
; Program Files (a folder ordinary users can't write), with a Start-menu
; entry, inbound firewall rules for the media server and an uninstaller.
; What stays per user: the settings in %APPDATA%\Orbel Vadod and start at
; login (the user's Run value), both Ambrel's own.
;
; scripts/windows-build runs it as
;   makensis -DVERSION=<x.y.z> -DSTAGE=<folder holding the package>
;            -DICON=assets/ambrel.ico -DPUBLISHER=<publisher.nsh>
;            -DOUTFILE=<setup.exe> [-DSIGN=<signing command>] assets/installer.nsi
; where the folder is the unpacked zip: Ambrel.exe and its DLLs,
; livekit-server.exe, ffmpeg.exe, README.txt, SOURCES.txt and licenses\,
; publisher.nsh defines COMPANY and COPYRIGHT (cmake/resources.cmake), and
; the signing command, given a file, signs it in place (the installer and
; the uninstaller inside it).
;
; Pages: a welcome with what Ambrel needs, the network (the firewall rules,
; the network category, a test from a phone), the licences, and a finish
; page that says where to find it. The folder is always
; $PROGRAMFILES64\Ambrel (there is no folder page, and /D is not taken). The
; uninstaller asks whether to remove the settings too (unticked).
;
; The firewall: three inbound rules, named "Ambrel media server TCP 7880",
; "... TCP 7881" and "... UDP 7882", that allow the installed
; livekit-server.exe on those ports on domain and private networks. Each is
; deleted by name before it is added, so that a reinstall doesn't double it;
; the uninstaller deletes those three by name and nothing else. The settings
; page's "Allow phones to connect" makes the same rules with the same
; netsh commands.
;
; An earlier per-user copy (1.0.1 and before: its folder, by default
; %LOCALAPPDATA%\Programs\Ambrel, named by InstallLocation under the user's
; uninstall key in HKCU, and its Start-menu entry) is removed, with that key;
; its settings stay. The user's start-at-login value, if there is one, then
; names the new copy.
;
; Silent use: "setup.exe /S" installs, "Uninstall.exe /S" removes the
; programs, the Start-menu entry, its own registration, the firewall rules
; and the start-at-login value, and keeps the settings in
; %APPDATA%\Orbel Vadod so that a reinstall finds the pairing again;
; "Uninstall.exe /S /REMOVESETTINGS" removes them as well. Both run as an
; administrator: "the user" above is the one whose rights they run with.

; The program is 64-bit only, and so is its installer.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "Sections.nsh"
!include "nsDialogs.nsh"
!include "${PUBLISHER}"

!define APP "Ambrel"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Ambrel"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RULE "Ambrel media server"
; Called by its full path, never found through the search path.
!define NETSH '"$SYSDIR\netsh.exe" advfirewall firewall'
!define HELP_URL "https://orbel.app/"
!define SETTINGS_URL "http://127.0.0.1:4457/"

!ifdef SIGN
!finalize '"${SIGN}" "%1"' = 0
!uninstfinalize '"${SIGN}" "%1"' = 0
!endif

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${APP}"
BrandingText "${APP} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${APP} ${VERSION} setup"
VIAddVersionKey "CompanyName" "${COMPANY}"
VIAddVersionKey "LegalCopyright" "${COPYRIGHT}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!define MUI_WELCOMEPAGE_TITLE "${APP} ${VERSION}"
!define MUI_WELCOMEPAGE_TEXT "${APP} makes this computer the church's comms bridge: it takes live channels of the Dante audio network and serves them to the phones on the church Wi-Fi, as the church's Orbel service decides.$\r$\n$\r$\n\
Before you start:$\r$\n\
- The Dante Virtual Soundcard must be installed, licensed and running; on ${APP}'s settings page you pick the input named $\"Dante Virtual Soundcard$\".$\r$\n\
- Installing needs an administrator of this computer.$\r$\n\
- ${APP} runs only while someone is signed in to Windows; it starts at sign-in. For an unattended computer, set up Windows' automatic sign-in.$\r$\n$\r$\n\
README.txt, installed with it, tells more."
!insertmacro MUI_PAGE_WELCOME

; The firewall and the network category: what the rules do, and don't.
Page custom NetworkPage
Function NetworkPage
  !insertmacro MUI_HEADER_TEXT "The network" "How the phones reach this computer"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 100% "Phones reach ${APP}'s media server (livekit-server.exe) on TCP ports 7880 and 7881 and UDP port 7882. This installer lets it through Windows' firewall on networks that Windows counts as Domain or Private, and on no others.$\r$\n$\r$\n\
So if Windows calls the church network Public, phones are still kept out: make it Private in Settings > Network && internet > Wi-Fi (or Ethernet) > the church network > Network profile type: Private.$\r$\n$\r$\n\
${APP}'s settings page tells you when something still keeps the phones out.$\r$\n$\r$\n\
To try it from a phone on the church Wi-Fi: open http://<this computer's address>:7880/ there. It should say OK. If it doesn't load, the Wi-Fi keeps phones away from this computer: most often a guest network, or client (AP) isolation in the access point."
  Pop $0
  nsDialogs::Show
FunctionEnd

!define MUI_LICENSEPAGE_TEXT_TOP "${APP} is made of these parts, each under its own licence."
!define MUI_LICENSEPAGE_TEXT_BOTTOM "The full licence texts and copyright notices are installed in the licenses folder, and SOURCES.txt says where the source of each part comes from."
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!insertmacro MUI_PAGE_LICENSE "${STAGE}\licenses\README.txt"

!insertmacro MUI_PAGE_INSTFILES

!define MUI_FINISHPAGE_TITLE "${APP} is installed"
!define MUI_FINISHPAGE_TEXT "${APP} runs in the background: find its icon in the notification area, beside the clock (it may be behind the arrow there). Its settings page opens in your web browser the first time it starts, and later from that icon or at ${SETTINGS_URL}$\r$\n$\r$\n\
There, type the pairing code from Orbel (Vadod > Setup) and choose the Dante Virtual Soundcard."
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${APP} now"
!define MUI_FINISHPAGE_RUN_FUNCTION StartAsUser
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.txt"
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Show the read-me"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_COMPONENTSPAGE_TEXT_TOP "${APP} will be removed. Your settings stay, so that a new installation is still paired, unless you tick the box below."
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Waits until the program in the folder $R9 is no longer running: a running
; program's file can't be replaced or deleted. Asks the user to quit it; a
; silent run gives up at once.
!macro WaitUntilClosed un
Function ${un}WaitUntilClosed
  ${DoWhile} ${FileExists} "$R9\Ambrel.exe"
    ClearErrors
    FileOpen $0 "$R9\Ambrel.exe" a
    ${IfNot} ${Errors}
      FileClose $0
      ${Break}
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "${APP} is running. Quit it from its icon in the notification area, then choose Retry." \
      /SD IDCANCEL IDRETRY +2
    Abort "${APP} is running"
  ${Loop}
FunctionEnd
!macroend
!insertmacro WaitUntilClosed ""
!insertmacro WaitUntilClosed "un."

; Removes what an installer of this script puts in the folder DIR, and the
; folder if that leaves it empty; nothing else there.
!macro RemoveProgramFiles DIR
  Delete "${DIR}\Ambrel.exe"
  Delete "${DIR}\libglib-2.0-0.dll"
  Delete "${DIR}\libgobject-2.0-0.dll"
  Delete "${DIR}\libgmodule-2.0-0.dll"
  Delete "${DIR}\libgio-2.0-0.dll"
  Delete "${DIR}\libnice-10.dll"
  Delete "${DIR}\libqrencode.dll"
  Delete "${DIR}\livekit-server.exe"
  Delete "${DIR}\ffmpeg.exe"
  Delete "${DIR}\README.txt"
  Delete "${DIR}\SOURCES.txt"
  RMDir /r "${DIR}\licenses"
  Delete "${DIR}\Uninstall.exe"
  RMDir "${DIR}"
!macroend

; Deletes the firewall rule named $R0, if there is one (netsh's failure
; when none matches is no error here).
!macro DeleteRule un
Function ${un}DeleteRule
  nsExec::ExecToLog '${NETSH} delete rule name="$R0"'
  Pop $0
FunctionEnd
!macroend
!insertmacro DeleteRule ""
!insertmacro DeleteRule "un."

; Lets the installed media server receive on one port (PROTO is TCP or UDP)
; on domain and private networks, in place of a rule of the same name.
!macro AllowPort PROTO PORT
  StrCpy $R0 "${RULE} ${PROTO} ${PORT}"
  Call DeleteRule
  nsExec::ExecToLog '${NETSH} add rule name="$R0" dir=in action=allow program="$INSTDIR\livekit-server.exe" enable=yes profile=domain,private protocol=${PROTO} localport=${PORT}'
  Pop $0
  ${If} $0 != 0
    DetailPrint "Windows' firewall did not take the rule $\"$R0$\" ($0)."
    StrCpy $R8 "$R8 ${PROTO} ${PORT}"
  ${EndIf}
!macroend

!macro RemoveRule PROTO PORT
  StrCpy $R0 "${RULE} ${PROTO} ${PORT}"
  Call un.DeleteRule
!macroend

; Only an administrator can install into Program Files and add firewall
; rules; Windows asks for one (the manifest says so), unless UAC is off.
!macro NeedAdministrator
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_OK|MB_ICONSTOP \
      "Installing or removing ${APP} needs an administrator of this computer. Ask one to do it (once): ${APP} then runs for every user without one." \
      /SD IDOK
    SetErrorLevel 740 ; ERROR_ELEVATION_REQUIRED
    Quit
  ${EndIf}
!macroend

Function .onInit
  !insertmacro NeedAdministrator
  ; The installer is a 32-bit program: without this, Windows would put its
  ; HKLM keys in the 32-bit view (WOW6432Node) of a 64-bit program.
  SetRegView 64
  ; Always here, whatever /D says: a folder that only administrators can write.
  StrCpy $INSTDIR "$PROGRAMFILES64\${APP}"
FunctionEnd

; The finish page's "Start Ambrel now": started by the desktop's shell, as
; the signed-in user and without the installer's administrator rights, not
; as a child of this elevated installer.
Function StartAsUser
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\Ambrel.exe"'
FunctionEnd

Section "${APP}"
  StrCpy $R9 "$INSTDIR"
  Call WaitUntilClosed
  ; The earlier per-user copy, named by its own uninstall entry.
  ReadRegStr $R7 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R7 == "$INSTDIR"
    StrCpy $R7 ""
  ${EndIf}
  ${If} $R7 != ""
    StrCpy $R9 "$R7"
    Call WaitUntilClosed
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "${STAGE}\Ambrel.exe"
  File "${STAGE}\*.dll"
  File "${STAGE}\livekit-server.exe"
  File "${STAGE}\ffmpeg.exe"
  File "${STAGE}\README.txt"
  File "${STAGE}\SOURCES.txt"
  RMDir /r "$INSTDIR\licenses"
  File /r "${STAGE}\licenses"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  SetShellVarContext all
  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\Ambrel.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Ambrel.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "HelpLink" "${HELP_URL}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "URLInfoAbout" "${HELP_URL}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KiB, as Windows shows it.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  ; The media server's ports, through Windows' firewall.
  StrCpy $R8 ""
  !insertmacro AllowPort TCP 7880
  !insertmacro AllowPort TCP 7881
  !insertmacro AllowPort UDP 7882
  ${If} $R8 != ""
    MessageBox MB_OK|MB_ICONEXCLAMATION \
      "Windows' firewall did not take the rules for these ports of the media server:$R8. Phones may not reach ${APP}: its settings page says whether they are kept out." \
      /SD IDOK
  ${EndIf}

  ; The per-user copy goes, with its Start-menu entry and uninstall entry;
  ; its settings stay.
  ${If} $R7 != ""
    !insertmacro RemoveProgramFiles "$R7"
  ${EndIf}
  ClearErrors
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "DisplayName"
  ${IfNot} ${Errors}
    SetShellVarContext current
    Delete "$SMPROGRAMS\${APP}.lnk"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${EndIf}
  ; Start at login, if this user has it, starts the new copy.
  ClearErrors
  ReadRegStr $0 HKCU "${RUN_KEY}" "${APP}"
  ${IfNot} ${Errors}
    WriteRegStr HKCU "${RUN_KEY}" "${APP}" '"$INSTDIR\Ambrel.exe"'
  ${EndIf}
SectionEnd

Section "-un.${APP}"
  StrCpy $R9 "$INSTDIR"
  Call un.WaitUntilClosed
  DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
  SetShellVarContext all
  Delete "$SMPROGRAMS\${APP}.lnk"
  !insertmacro RemoveRule TCP 7880
  !insertmacro RemoveRule TCP 7881
  !insertmacro RemoveRule UDP 7882
  !insertmacro RemoveProgramFiles "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

; Unticked unless asked for on the command line (/REMOVESETTINGS).
Section /o "un.Also remove my settings (pairing and media-server keys)" un.settings
  SetShellVarContext current
  RMDir /r "$APPDATA\Orbel Vadod"
SectionEnd

Function un.onInit
  !insertmacro NeedAdministrator
  SetRegView 64
  ${un.GetParameters} $0
  ClearErrors
  ${un.GetOptions} $0 "/REMOVESETTINGS" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${un.settings}
  ${EndIf}
FunctionEnd
