import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { emitLocal, MESSAGE_ANSWER_EVENT, MESSAGE_EVENT, resetEventsForTests, type MessageRequest } from '@/lib/shell';
import { MessageHost } from './MessageHost';

interface Call {
  name: string;
  args: Record<string, unknown>;
}

function fakeBackEnd() {
  const calls: Call[] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init?: RequestInit) => {
      calls.push({ name: decodeURIComponent(String(url).split('/ipc/')[1] ?? ''), args: JSON.parse(String(init?.body ?? '{}')) });
      return new Response('null', { status: 200 });
    }),
  );
  return calls;
}

const clearQueue: MessageRequest = {
  id: 4,
  command: 'confirm',
  message: 'Esta ação irá remover TODOS os itens da fila deste destino. Uploads em andamento serão PARADOS. Deseja continuar?',
  title: 'Limpar Fila',
  kind: 'warning',
  okLabel: 'Sim, Limpar Tudo',
  cancelLabel: 'Cancelar',
  cancel: true,
};
const notice: MessageRequest = { id: 5, command: 'message', message: 'Linha 1\nLinha 2', title: '', kind: 'error', okLabel: '', cancelLabel: '', cancel: false };
const question: MessageRequest = { id: 6, command: 'ask', message: 'Continuar?', title: 'Pergunta', kind: 'info', okLabel: '', cancelLabel: '', cancel: true };
const resetSettings: MessageRequest = { ...question, id: 7, command: 'confirm', okLabel: 'Restaurar', cancelLabel: 'Voltar' };

const dialog = () => screen.queryByTestId('page-message-dialog');
const answers = (calls: Call[]) => calls.filter((c) => c.name === 'plugin:event|emit').map((c) => c.args);

describe('the page message dialog', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    resetEventsForTests();
  });

  it('is shown only when the program runs without its window', () => {
    fakeBackEnd();
    render(<MessageHost enabled={false} />);
    act(() => emitLocal(MESSAGE_EVENT, clearQueue));
    expect(dialog()).toBeNull();
  });

  it('asks what the back end asks, one at a time, with its texts, kind and labels, and answers each once', async () => {
    const calls = fakeBackEnd();
    render(<MessageHost enabled />);
    await waitFor(() => expect(calls).toContainEqual({ name: 'plugin:event|listen', args: { event: MESSAGE_EVENT, handler: 0 } }));
    act(() => {
      emitLocal(MESSAGE_EVENT, clearQueue);
      emitLocal(MESSAGE_EVENT, { id: 99, command: 'open' }); // not a question
      emitLocal(MESSAGE_EVENT, notice);
      emitLocal(MESSAGE_EVENT, question);
      emitLocal(MESSAGE_EVENT, resetSettings);
      emitLocal(MESSAGE_EVENT, clearQueue); // sent again to a reloaded page: still one
    });

    await waitFor(() => expect(screen.getByRole('alertdialog')).toBeTruthy());
    expect(dialog()?.dataset.kind).toBe('warning');
    expect(screen.getByText('Limpar Fila')).toBeTruthy();
    expect(screen.getByText(clearQueue.message)).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Cancelar' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Sim, Limpar Tudo' }));
    await waitFor(() => expect(answers(calls)).toEqual([{ event: MESSAGE_ANSWER_EVENT, payload: { id: 4, yes: true } }]));

    // A message has OK only (its default label); the lines of its text stay lines.
    await waitFor(() => expect(dialog()?.dataset.kind).toBe('error'));
    expect(screen.getByText((_, el) => el?.textContent === 'Linha 1\nLinha 2' && el.tagName === 'P')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Cancelar' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'OK' }));
    await waitFor(() => expect(answers(calls).at(-1)).toEqual({ event: MESSAGE_ANSWER_EVENT, payload: { id: 5, yes: true } }));

    // Escape is no, as closing the native dialog; the labels default to the native ones.
    await waitFor(() => expect(screen.getByText('Pergunta')).toBeTruthy());
    expect(screen.getByRole('button', { name: 'OK' })).toBeTruthy();
    fireEvent.keyDown(screen.getByRole('alertdialog'), { key: 'Escape' });
    await waitFor(() => expect(answers(calls).at(-1)).toEqual({ event: MESSAGE_ANSWER_EVENT, payload: { id: 6, yes: false } }));

    await waitFor(() => expect(screen.getByRole('button', { name: 'Voltar' })).toBeTruthy());
    fireEvent.click(screen.getByRole('button', { name: 'Voltar' }));
    await waitFor(() => expect(dialog()).toBeNull());
    expect(answers(calls).map((a) => a.payload)).toEqual([
      { id: 4, yes: true },
      { id: 5, yes: true },
      { id: 6, yes: false },
      { id: 7, yes: false },
    ]);
  });

  it('closes a question another tab answered without answering it again', async () => {
    const calls = fakeBackEnd();
    render(<MessageHost enabled />);
    await waitFor(() => expect(calls.some((c) => c.name === 'plugin:event|listen')).toBe(true));
    act(() => emitLocal(MESSAGE_EVENT, question));
    await waitFor(() => expect(dialog()).toBeTruthy());
    act(() => emitLocal(MESSAGE_ANSWER_EVENT, { id: 6, yes: true }));
    await waitFor(() => expect(dialog()).toBeNull());
    expect(answers(calls)).toEqual([]);
  });
});
