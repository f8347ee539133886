// Transcribes a WAV file: Example.exe MODEL FILE.wav [LANGUAGE], where MODEL is
// a model file or a model's name; Example.exe --download NAME fetches a model
// into the cache and prints its path.
using System;
using WhisperInf;

internal static class Example
{
    private static int Main(string[] args)
    {
        if (args.Length < 2 || args.Length > 3)
        {
            Console.Error.WriteLine("usage: Example.exe MODEL FILE.wav [LANGUAGE] | Example.exe --download NAME");
            return 2;
        }
        try
        {
            if (args[0] == "--download")
            {
                Console.WriteLine(Models.Download(args[1]));
                return 0;
            }
            Transcriber.Load(args[0]);
            Transcript transcript = Transcriber.Transcribe(args[1], args.Length == 3 ? args[2] : "auto");
            Transcriber.Unload();
            Console.WriteLine("language: " + transcript.Language);
            foreach (Segment segment in transcript.Segments)
                Console.WriteLine($"[{segment.FromMs,7} -> {segment.ToMs,7} ms]{segment.Text}");
            return 0;
        }
        catch (WhisperInfException e)
        {
            Console.Error.WriteLine("Example: " + e.Message);
            return 1;
        }
    }
}
