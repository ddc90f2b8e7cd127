// Drives the bridge from the page and reports every result to the test
// through the command "report".
(async () => {
  const shell = globalThis.orlShell;
  const report = (what, data) => shell.invoke('report', { what, data: data === undefined ? null : data });
  const failure = (error) => ({ type: typeof error, text: error });

  await shell.event.listen('navigate', async (event) => {
    location.hash = event.payload;
    await report('navigated', location.hash);
  });
  await shell.event.listen('go', (event) => {
    location.href = event.payload;
  });
  await shell.event.listen('open', (event) => {
    report('opened', window.open(event.payload) !== null);
  });
  await shell.event.listen('close-yourself', () => {
    shell.window.close().then(() => report('closed'), (error) => report('close-refused', failure(error)));
  });
  await shell.event.listen('hold', () => {
    shell.invoke('hold').then(() => report('held'), () => report('held'));
  });
  await shell.event.listen('frame', () => {
    const frame = document.createElement('iframe');
    frame.src = 'frame.html';
    document.body.appendChild(frame);
  });
  // A message in the bridge's own wire form, posted past orlShell.
  await shell.event.listen('raw', (event) => {
    globalThis.webkit.messageHandlers.orlavine.postMessage(JSON.stringify(event.payload)).then(
      (reply) => report('raw-answered', JSON.parse(reply)),
      (error) => report('raw-answered', failure(String(error))));
  });
  await shell.event.listen('drag', () => {
    shell.window.startDragging().then(() => report('dragged'), (error) => report('drag-refused', failure(error)));
  });

  let notFound = null;
  let policy = null;
  try {
    notFound = (await fetch('/index.html')).status;
    policy = (await fetch('settings.html')).headers.get('Content-Security-Policy');
  } catch (error) {
    notFound = String(error);
  }

  await report('loaded', {
    lang: globalThis.langAtStart,
    inlineRan: !!globalThis.inlineRan,
    violations: globalThis.violations,
    hash: location.hash,
    indexStatus: notFound,
    policy,
  });

  try {
    await report('echo', await shell.invoke('echo', { text: 'h\u00e9llo "quoted"', n: 3 }));
  } catch (error) {
    await report('echo-failed', failure(error));
  }
  try {
    await shell.invoke('refuse', {});
    await report('refuse-resolved');
  } catch (error) {
    await report('refused', failure(error));
  }
  try {
    await shell.invoke('no_such_command');
    await report('unknown-resolved');
  } catch (error) {
    await report('unknown-refused', failure(error));
  }

  const stop = await shell.event.listen('ping', (event) => report('pinged', event.payload));
  await shell.event.listen('ping-off', () => {
    stop();
    report('ping-stopped');
  });
  await report('listening');
})();
