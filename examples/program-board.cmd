@echo off
rem program-board.cmd: give the board on the bench the next MAC address.
rem
rem Copy it to the station and set the three names below (or set them in
rem the environment): the folder that holds MAC.DAT, the command that
rem writes an address into the board (it gets the twelve digits as its one
rem argument; a batch file works too), and the command that runs
rem macinc.exe (in quotes if its path has spaces). Run it once per board;
rem it exits 0 only when the board got an address of its own.
setlocal
if not defined STATION set "STATION=S:\station"
if not defined PROGRAM set "PROGRAM=flash-mac"
if not defined MACINC set "MACINC=macinc.exe"

rem A failed cd would leave the batch wherever it was started. For a
rem \\server\share folder use pushd, which maps a drive letter.
cd /d "%STATION%"
if errorlevel 1 exit /b 1

rem station.lock is the stations' own lock: while :advance runs with its
rem error output redirected into it, cmd holds it open for writing, and no
rem other station can open it so. A station that cannot get in is told so
rem only by status staying unset; it waits a second and tries again.
:take_turn
set "status="
set "addr="
call :advance 2>station.lock
if not defined status (
    ping -n 2 127.0.0.1 >nul
    goto take_turn
)

if "%status%"=="0" goto program
type station.lock
if "%status%"=="65" echo MAC.DAT holds no clean address: fix it by hand
if "%status%"=="66" echo MAC.DAT is missing or cannot be read: check the folder
if "%status%"=="69" echo block used up: stop the line
if "%status%"=="71" echo the counter's lock could not be taken: try again
if "%status%"=="73" echo MAC.DAT cannot be replaced: check its permissions and links
if "%status%"=="74" echo MAC.DAT could not be read: check the disk or the share
if "%status%"=="255" echo the address is not known to be on disk; it is skipped: run again
exit /b %status%

:program
rem Twelve characters, or nothing reaches the board.
if not defined addr goto unread
if "%addr:~11,1%"=="" goto unread
call "%PROGRAM%" %addr%
if errorlevel 1 (
    echo programming failed: address %addr% is skipped, board not programmed
    exit /b 1
)
echo board programmed with %addr%
exit /b 0

:unread
echo MAC.DAT did not read back as an address: board not programmed
exit /b 1

rem From here until it returns, station.lock is held. The read may meet a
rem sharing violation for a moment while a station elsewhere replaces
rem MAC.DAT, so it clears addr first and tries up to five times.
:advance
rem Not through call, which in wine's cmd turns every failure into 1.
%MACINC%
set "status=%errorlevel%"
if not "%status%"=="0" exit /b
set "tries=0"
:read
set "addr="
for /f "usebackq" %%a in ("MAC.DAT") do if not defined addr set "addr=%%a"
if defined addr (
    set "addr=%addr:~0,12%"
    exit /b
)
set /a tries+=1
if %tries% geq 5 exit /b
ping -n 2 127.0.0.1 >nul
goto read
