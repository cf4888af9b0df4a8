; The Windows installer: scripts/windows_package.sh runs makensis with
;   -DVERSION=1.0.2.0 -DSTAGE=<folder of the program files> -DOUTFILE=<installer> -DICON=<tarnel.ico>
; and writes uninstall_files.nsh (one Delete per file) beside the staged files.
; It adds inbound firewall rules for the update server's port, which the uninstaller removes.
; A 64-bit installer for the 64-bit programs.
Target amd64-unicode
!include "MUI2.nsh"
!include "FileFunc.nsh"

Name "Tarnel ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Tarnel"
InstallDirRegKey HKLM "Software\Tarnel" "InstallDir"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
; No maker's line at the foot of every page.
BrandingText " "

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarnel"
; The operator panel connects to the update server on this port, from any network: a laptop on a
; PCS's switch is usually on an unidentified network, which Windows counts as Public.
!define PANEL_PORT 6000
!define RULE_WINDOW "Tarnel update server (tarnel.exe)"
!define RULE_CLI "Tarnel update server (tarnel-cli.exe)"
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start Tarnel"
!define MUI_FINISHPAGE_RUN_FUNCTION StartTarnel
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "Tarnel"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "Tarnel setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright (C) 2027 the Tarnel authors"

Function .onInit
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

; From the finish page: through the desktop's shell, so that Tarnel runs with the operator's own
; rights, not the installer's; it then works in Documents\Tarnel, as from the Start menu.
Function StartTarnel
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\tarnel.exe"'
FunctionEnd

; One inbound rule per program, for every profile; an earlier rule of the same name goes first.
; The system's own netsh by its full path, never one found first in a folder on the way.
!macro AddPanelRule NAME PROGRAM
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${NAME}" dir=in'
  Pop $0
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${NAME}" dir=in action=allow program="$INSTDIR\${PROGRAM}" protocol=TCP localport=${PANEL_PORT} profile=any enable=yes'
  Pop $0
  DetailPrint "Firewall rule ${NAME}: $0"
!macroend
!macro RemovePanelRule NAME PROGRAM
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${NAME}" dir=in program="$INSTDIR\${PROGRAM}"'
  Pop $0
!macroend

Section "Tarnel"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "Software\Tarnel" "InstallDir" "$INSTDIR"
  ; The window in the Start menu; tarnel-cli is for a terminal.
  CreateDirectory "$SMPROGRAMS\Tarnel"
  CreateShortcut "$SMPROGRAMS\Tarnel\Tarnel.lnk" "$INSTDIR\tarnel.exe" "" "$INSTDIR\tarnel.exe" 0
  ; The entry in the system's list of installed programs.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Tarnel"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Tarnel"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tarnel.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  ; The panel gets through the firewall to the update server of the window and of tarnel-cli.
  !insertmacro AddPanelRule "${RULE_WINDOW}" "tarnel.exe"
  !insertmacro AddPanelRule "${RULE_CLI}" "tarnel-cli.exe"
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  ; Exactly the rules the installer added.
  !insertmacro RemovePanelRule "${RULE_WINDOW}" "tarnel.exe"
  !insertmacro RemovePanelRule "${RULE_CLI}" "tarnel-cli.exe"
  ; Only the files the installer put there: a folder chosen by hand may hold others.
  !include "${STAGE}\..\uninstall_files.nsh"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR\platforms"
  RMDir "$INSTDIR\styles"
  RMDir "$INSTDIR\licences"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Tarnel\Tarnel.lnk"
  RMDir "$SMPROGRAMS\Tarnel"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "Software\Tarnel"
SectionEnd
