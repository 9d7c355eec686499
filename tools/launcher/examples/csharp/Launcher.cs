// A launcher for the Brennamor updater in C#: libbrennamor_launcher through
// P/Invoke. Built with Debian's Mono (mcs) and run with mono; Ctrl-C is caught
// with Mono.Posix (on .NET, PosixSignalRegistration does the same).
//
//   mono brennamor_launcher_cs.exe [--updater PATH] [--answer ask|yes|no]
//                     [--plain] [--stay] [--env NAME=VALUE]... -- ACTION ARGUMENTS...
//
// The build puts it beside libbrennamor_launcher.so, where Mono looks for the
// library first. It starts the updater with the action's arguments (the library puts the
// pipe's name after the action), shows its states, a progress bar, its
// messages and questions, and ends with the updater's exit code. Ctrl-C asks
// the updater to abort (it saves what it downloaded and ends in state 15); a
// second Ctrl-C closes the pipe, which the updater also takes as an abort.

using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using Mono.Unix;
using Mono.Unix.Native;

namespace Brennamor
{
    [StructLayout(LayoutKind.Sequential)]
    struct Event
    {
        public int Kind;
        public int Id;
        public int State;
        public ulong Done;
        public ulong Total;
        public ulong Rate;
        public ulong SecondsLeft;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 4096)]
        public byte[] Text;
        public ulong FreeBytes;
        public int ErrorType;
        public int SeedingValid;
        public uint SeedingFirstStatus;
        public uint SeedingUploadLimit;
        public uint SeedingSecondStatus;
        public int ExitCode;
    }

    // The library's functions.
    static class Native
    {
        const string Library = "brennamor_launcher";
        [DllImport(Library)] public static extern IntPtr brennamor_launcher_create(string game, StringBuilder error, UIntPtr errorSize);
        [DllImport(Library)] public static extern int brennamor_launcher_start(IntPtr launcher, string updater, string[] arguments,
                                                                             UIntPtr argumentCount, string[] environment, UIntPtr environmentCount);
        [DllImport(Library)] public static extern int brennamor_launcher_next_event(IntPtr launcher, int timeoutMs, ref Event e);
        [DllImport(Library)] public static extern int brennamor_launcher_answer(IntPtr launcher, int yes);
        [DllImport(Library)] public static extern int brennamor_launcher_abort(IntPtr launcher);
        [DllImport(Library)] public static extern int brennamor_launcher_close(IntPtr launcher);
        [DllImport(Library)] public static extern void brennamor_launcher_destroy(IntPtr launcher);
        [DllImport(Library)] public static extern IntPtr brennamor_launcher_error(IntPtr launcher);
        [DllImport(Library)] public static extern IntPtr brennamor_state_name(int state);
        [DllImport(Library)] public static extern IntPtr brennamor_message_name(int id);

        public static string Utf8(IntPtr text)
        {
            if (text == IntPtr.Zero)
                return "";
            var bytes = new List<byte>();
            for (int i = 0; ; ++i)
            {
                byte b = Marshal.ReadByte(text, i);
                if (b == 0)
                    break;
                bytes.Add(b);
            }
            return Encoding.UTF8.GetString(bytes.ToArray());
        }
    }

    static class Launcher
    {
        const int Ok = 0, Timeout = 1, Ended = 2, EventExit = 2;
        const int MsgProgress = 1, MsgState = 2, MsgQuestion = 13, MsgSeedingInfo = 23;
        // States after which the updater does nothing more worth watching: the pipe is closed then.
        static readonly HashSet<int> FinalStates = new HashSet<int> { 1, 3, 13, 14, 15, 17, 18, 19, 22 };

        static int Main(string[] args)
        {
            string build = Environment.GetEnvironmentVariable("BRENNAMOR_BUILD_DIR") ?? "build";
            string updater = Path.Combine(build, "updater", "brennamor_updater");
            string answer = "ask";
            bool plain = false, stay = false;
            var environment = new List<string>();
            var arguments = new List<string>();
            for (int i = 0; i < args.Length; ++i)
            {
                string a = args[i];
                if (a == "--") { for (++i; i < args.Length; ++i) arguments.Add(args[i]); break; }
                else if (a == "--updater" && i + 1 < args.Length) updater = args[++i];
                else if (a == "--answer" && i + 1 < args.Length) answer = args[++i];
                else if (a == "--env" && i + 1 < args.Length) environment.Add(args[++i]);
                else if (a == "--plain") plain = true;
                else if (a == "--stay") stay = true;
                else { Console.Error.WriteLine("launcher: unknown option " + a); return 2; }
            }
            if (arguments.Count == 0 || (answer != "ask" && answer != "yes" && answer != "no"))
            {
                Console.Error.WriteLine("usage: brennamor_launcher_cs.exe [--updater PATH] [--answer ask|yes|no] " +
                                        "[--plain] [--stay] [--env NAME=VALUE]... -- ACTION ARGUMENTS...");
                return 2;
            }

            var error = new StringBuilder(512);
            IntPtr session = Native.brennamor_launcher_create("brennamor", error, (UIntPtr)error.Capacity);
            if (session == IntPtr.Zero) { Console.Error.WriteLine("launcher: " + error); return 1; }
            // Ctrl-C is counted, not obeyed: the loop turns it into an abort. (Mono's
            // Console.CancelKeyPress is not raised while the output is redirected.)
            var interrupt = new UnixSignal(Signum.SIGINT);
            var display = new Display(plain);
            int exitCode = 1;
            try
            {
                if (Native.brennamor_launcher_start(session, updater, arguments.ToArray(), (UIntPtr)arguments.Count,
                                                    environment.ToArray(), (UIntPtr)environment.Count) != Ok)
                {
                    Console.Error.WriteLine("launcher: " + Native.Utf8(Native.brennamor_launcher_error(session)));
                    return 1;
                }
                var ev = new Event { Text = new byte[4096] };
                int stopsSent = 0;
                for (;;)
                {
                    int asked = (int)interrupt.Count;
                    if (asked > stopsSent)
                    {
                        stopsSent = asked;
                        if (stopsSent == 1)
                        {
                            display.Line("abort asked: the updater saves its work and ends");
                            Native.brennamor_launcher_abort(session);
                        }
                        else
                        {
                            Native.brennamor_launcher_close(session);
                        }
                    }
                    int result = Native.brennamor_launcher_next_event(session, 200, ref ev);
                    if (result == Timeout)
                        continue;
                    if (result == Ended)
                        break;
                    if (result != Ok)
                    {
                        display.Line("launcher: " + Native.Utf8(Native.brennamor_launcher_error(session)));
                        continue;
                    }
                    if (ev.Kind == EventExit)
                    {
                        exitCode = ev.ExitCode;
                        display.Line("the updater ended with exit code " + exitCode);
                        break;
                    }
                    string text = Encoding.UTF8.GetString(ev.Text, 0, Math.Max(0, Array.IndexOf(ev.Text, (byte)0)));
                    switch (ev.Id)
                    {
                        case MsgProgress:
                            display.Progress(ev.Done, ev.Total, ev.Rate, ev.SecondsLeft);
                            break;
                        case MsgState:
                            display.Line("state " + ev.State + ": " + Native.Utf8(Native.brennamor_state_name(ev.State)));
                            if (FinalStates.Contains(ev.State) && !stay)
                                Native.brennamor_launcher_close(session);
                            break;
                        case MsgQuestion:
                            Native.brennamor_launcher_answer(session, Ask(display, answer) ? 1 : 0);
                            break;
                        case MsgSeedingInfo:
                            display.Line("seeding: " + ev.SeedingSecondStatus + " peers, status " + ev.SeedingFirstStatus);
                            break;
                        default:
                            string name = Native.Utf8(Native.brennamor_message_name(ev.Id));
                            display.Line(text.Length > 0 ? name + ": " + text : name);
                            break;
                    }
                }
            }
            finally
            {
                Native.brennamor_launcher_destroy(session);
            }
            return exitCode;
        }

        static bool Ask(Display display, string how)
        {
            if (how != "ask")
            {
                display.Line("question answered " + how);
                return how == "yes";
            }
            display.Line("the updater asks: try again? [y/n]");
            string reply = Console.ReadLine();
            return reply != null && reply.Trim().ToLowerInvariant().StartsWith("y");
        }
    }

    // The progress bar on a terminal; one line per whole percent with --plain.
    class Display
    {
        readonly bool plain;
        long lastPercent = -1;
        bool barShown;

        public Display(bool plain) { this.plain = plain; }

        public void Line(string text)
        {
            if (barShown) { Console.WriteLine(); barShown = false; }
            Console.WriteLine(text);
            Console.Out.Flush();
        }

        public void Progress(ulong done, ulong total, ulong rate, ulong secondsLeft)
        {
            long percent = total > 0 ? (long)(done * 100 / total) : 0;
            if (plain)
            {
                if (percent != lastPercent)
                {
                    lastPercent = percent;
                    Line("progress " + percent + "% (" + done + " of " + total + " bytes)");
                }
                return;
            }
            const int width = 40;
            int filled = (int)(width * percent / 100);
            Console.Write("\r[" + new string('#', filled) + new string('.', width - filled) + "] " + percent.ToString().PadLeft(3) +
                          "%  " + (rate / 1e6).ToString("F1").PadLeft(7) + " MB/s  " + secondsLeft + " s left ");
            barShown = true;
        }
    }
}
