; The Windows installer: per user, no administrator, into the user's own
; programs folder, with a Start-menu entry and an uninstaller.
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
; Pages: a welcome with what Ambrel needs, the licences, the folder, and a
; finish page that says where to find it. The uninstaller asks whether to
; remove the settings too (unticked).
;
; Silent use: "setup.exe /S" installs, "Uninstall.exe /S" removes the
; programs, the Start-menu entry, its own registration and the
; start-at-login value, and keeps the settings in %APPDATA%\Orbel Vadod so
; that a reinstall finds the pairing again; "Uninstall.exe /S /REMOVESETTINGS"
; removes them as well.

; The program is 64-bit only, and so is its installer.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "Sections.nsh"
!include "${PUBLISHER}"

!define APP "Ambrel"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Ambrel"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define HELP_URL "https://orbel.app/"
!define SETTINGS_URL "http://127.0.0.1:4457/"

!ifdef SIGN
!finalize '"${SIGN}" "%1"' = 0
!uninstfinalize '"${SIGN}" "%1"' = 0
!endif

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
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
- The media server uses TCP ports 7880 and 7881 and UDP port 7882. Windows asks once whether to allow them: choose $\"Allow access$\" on private networks (an administrator may be needed).$\r$\n\
- ${APP} runs only while someone is signed in to Windows; it starts at sign-in. For an unattended computer, set up Windows' automatic sign-in.$\r$\n$\r$\n\
README.txt, installed with it, tells more."
!insertmacro MUI_PAGE_WELCOME

!define MUI_LICENSEPAGE_TEXT_TOP "${APP} is made of these parts, each under its own licence."
!define MUI_LICENSEPAGE_TEXT_BOTTOM "The full licence texts and copyright notices are installed in the licenses folder, and SOURCES.txt says where the source of each part comes from."
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!insertmacro MUI_PAGE_LICENSE "${STAGE}\licenses\README.txt"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES

!define MUI_FINISHPAGE_TITLE "${APP} is installed"
!define MUI_FINISHPAGE_TEXT "${APP} runs in the background: find its icon in the notification area, beside the clock (it may be behind the arrow there). Its settings page opens in your web browser the first time it starts, and later from that icon or at ${SETTINGS_URL}$\r$\n$\r$\n\
There, type the pairing code from Orbel (Vadod > Setup) and choose the Dante Virtual Soundcard."
!define MUI_FINISHPAGE_RUN "$INSTDIR\Ambrel.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${APP} now"
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.txt"
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Show the read-me"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_COMPONENTSPAGE_TEXT_TOP "${APP} will be removed. Your settings stay, so that a new installation is still paired, unless you tick the box below."
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Waits until the program in $INSTDIR is no longer running: a running
; program's file can't be replaced or deleted. Asks the user to quit it; a
; silent run gives up at once.
!macro WaitUntilClosed un
Function ${un}WaitUntilClosed
  ${DoWhile} ${FileExists} "$INSTDIR\Ambrel.exe"
    ClearErrors
    FileOpen $0 "$INSTDIR\Ambrel.exe" a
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

Section "${APP}"
  Call WaitUntilClosed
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

  SetShellVarContext current
  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\Ambrel.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Ambrel.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "HelpLink" "${HELP_URL}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "URLInfoAbout" "${HELP_URL}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KiB, as Windows shows it.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "-un.${APP}"
  Call un.WaitUntilClosed
  DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${APP}.lnk"
  Delete "$INSTDIR\Ambrel.exe"
  Delete "$INSTDIR\libglib-2.0-0.dll"
  Delete "$INSTDIR\libgobject-2.0-0.dll"
  Delete "$INSTDIR\libgmodule-2.0-0.dll"
  Delete "$INSTDIR\libgio-2.0-0.dll"
  Delete "$INSTDIR\libnice-10.dll"
  Delete "$INSTDIR\livekit-server.exe"
  Delete "$INSTDIR\ffmpeg.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\SOURCES.txt"
  RMDir /r "$INSTDIR\licenses"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

; Unticked unless asked for on the command line (/REMOVESETTINGS).
Section /o "un.Also remove my settings (pairing and media-server keys)" un.settings
  SetShellVarContext current
  RMDir /r "$APPDATA\Orbel Vadod"
SectionEnd

Function un.onInit
  ${un.GetParameters} $0
  ClearErrors
  ${un.GetOptions} $0 "/REMOVESETTINGS" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${un.settings}
  ${EndIf}
FunctionEnd
