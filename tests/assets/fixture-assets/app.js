// Stand-in page used until the web interface is built: it proves the bridge
// by asking the native side for the stored conversations once at start.
const ipc = window.webkit?.messageHandlers?.ipc;

export async function invoke(cmd, args = {}) {
  const envelope = JSON.parse(await ipc.postMessage(JSON.stringify({ cmd, args })));
  if ('err' in envelope) throw envelope.err;
  return envelope.ok;
}

if (ipc) {
  invoke('get_conversations')
    .then((rows) => {
      document.getElementById('status').textContent = `Checking setup... (${rows.length} conversations)`;
    })
    .catch((err) => {
      document.getElementById('status').textContent = `Checking setup... (${err})`;
    });
}
