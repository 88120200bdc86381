; The Windows installer: per user, no administrator, into the user's own
; programs folder, with a Start-menu entry and an uninstaller.
;
; scripts/windows-build runs it as
;   makensis -DVERSION=<x.y.z> -DSTAGE=<folder holding the package>
;            -DICON=assets/ambrel.ico -DOUTFILE=<setup.exe> assets/installer.nsi
; where the folder is the unpacked zip: Ambrel.exe, livekit-server.exe,
; ffmpeg.exe and README.txt.
;
; Silent use: "setup.exe /S" installs, "Uninstall.exe /S" removes. The
; uninstaller takes away the programs, the Start-menu entry, its own
; registration and the start-at-login value; the settings in
; %APPDATA%\Orbel Vadod stay, so a reinstall finds the pairing again.

; The program is 64-bit only, and so is its installer.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include "MUI2.nsh"
!include "LogicLib.nsh"

!define APP "Ambrel"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Ambrel"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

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
VIAddVersionKey "LegalCopyright" "See README.txt"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\Ambrel.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${APP} now"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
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
  File "${STAGE}\livekit-server.exe"
  File "${STAGE}\ffmpeg.exe"
  File "${STAGE}\README.txt"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  SetShellVarContext current
  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\Ambrel.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Ambrel.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Call un.WaitUntilClosed
  DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${APP}.lnk"
  Delete "$INSTDIR\Ambrel.exe"
  Delete "$INSTDIR\livekit-server.exe"
  Delete "$INSTDIR\ffmpeg.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
